#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TWebServerService : public TUnbuiltService {
 public:
  explicit TWebServerService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("WebServer", "Start")) {}
  std::string ClassName() const override { return "TWebServerService"; }

 protected:
  TWebServerService(TQuorvelServiceList& owner, TServiceGovernor governor) : TUnbuiltService(owner, std::move(governor)) {}
};

}  // namespace quorvel
