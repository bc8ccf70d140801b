#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TNETFrameworkService : public TUnbuiltService {
 public:
  explicit TNETFrameworkService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("NETFramework", "Install")) {}
  std::string ClassName() const override { return "TNETFrameworkService"; }
};

}  // namespace quorvel
