#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TColdFusionService : public TUnbuiltService {
 public:
  explicit TColdFusionService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("ColdFusion", "Start")) {}
  std::string ClassName() const override { return "TColdFusionService"; }
};

}  // namespace quorvel
