#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TODBCWorkAroundService : public TUnbuiltService {
 public:
  explicit TODBCWorkAroundService(TQuorvelServiceList& owner) : TUnbuiltService(owner, [](const THTTPIni& ini) { return GovernedByFlag("MySQL", "ODBC")(ini) || GovernedByFlag("PostgreSQL", "ODBC")(ini) || GovernedByFlag("SQLite", "ODBC")(ini) || GovernedByFlag("Firebird", "ODBC")(ini); }) {}
  std::string ClassName() const override { return "TODBCWorkAroundService"; }
};

}  // namespace quorvel
