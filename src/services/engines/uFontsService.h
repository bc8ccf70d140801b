#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TFontsService : public TUnbuiltService {
 public:
  explicit TFontsService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedBySection("Fonts")) {}
  std::string ClassName() const override { return "TFontsService"; }
};

}  // namespace quorvel
