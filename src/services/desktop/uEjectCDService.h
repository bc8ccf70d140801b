#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TEjectCDService : public TUnbuiltService {
 public:
  explicit TEjectCDService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("Shutdown", "EjectOnShutDown")) {}
  std::string ClassName() const override { return "TEjectCDService"; }
};

}  // namespace quorvel
