#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TFlashPlayerService : public TUnbuiltService {
 public:
  explicit TFlashPlayerService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("FlashPlayer", "Install")) {}
  std::string ClassName() const override { return "TFlashPlayerService"; }
};

}  // namespace quorvel
