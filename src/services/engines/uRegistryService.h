#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TRegistryService : public TUnbuiltService {
 public:
  explicit TRegistryService(TQuorvelServiceList& owner) : TUnbuiltService(owner, [](const THTTPIni& ini) { return GovernedByValue("Main", "Registry.Install")(ini) || GovernedByValue("Main", "Registry.Uninstall")(ini); }) {}
  std::string ClassName() const override { return "TRegistryService"; }
};

}  // namespace quorvel
