#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class THSQLDBService : public TUnbuiltService {
 public:
  explicit THSQLDBService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("HSQLDB", "Start")) {}
  std::string ClassName() const override { return "THSQLDBService"; }
};

}  // namespace quorvel
