#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TMsAccessService : public TUnbuiltService {
 public:
  explicit TMsAccessService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedBySection("MsAccess")) {}
  std::string ClassName() const override { return "TMsAccessService"; }
};

}  // namespace quorvel
