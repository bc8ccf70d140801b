#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TMSQLCEService : public TUnbuiltService {
 public:
  explicit TMSQLCEService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedBySection("MSQLCE")) {}
  std::string ClassName() const override { return "TMSQLCEService"; }
};

}  // namespace quorvel
