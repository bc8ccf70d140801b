#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TJBossService : public TUnbuiltService {
 public:
  explicit TJBossService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("JBoss", "Start")) {}
  std::string ClassName() const override { return "TJBossService"; }
};

}  // namespace quorvel
