#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TMDACService : public TUnbuiltService {
 public:
  explicit TMDACService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("MDAC", "Install")) {}
  std::string ClassName() const override { return "TMDACService"; }
};

}  // namespace quorvel
