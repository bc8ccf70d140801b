#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TRailoService : public TUnbuiltService {
 public:
  explicit TRailoService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("Railo", "Start")) {}
  std::string ClassName() const override { return "TRailoService"; }
};

}  // namespace quorvel
