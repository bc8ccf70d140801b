#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TSQLServer2005Service : public TUnbuiltService {
 public:
  explicit TSQLServer2005Service(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedBySection("SQLServer2005")) {}
  std::string ClassName() const override { return "TSQLServer2005Service"; }
};

}  // namespace quorvel
