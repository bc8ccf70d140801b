#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TMSDEService : public TUnbuiltService {
 public:
  explicit TMSDEService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("MSDE", "Install")) {}
  std::string ClassName() const override { return "TMSDEService"; }
};

}  // namespace quorvel
