#pragma once
// The project's SQL Server Compact database files: their folder made ready and published (see TFileDatabaseService).
#include "config/uQuorvelHTTPIni.h"
#include "services/engines/uFileDatabaseService.h"

namespace quorvel {

class TMSQLCEService : public TFileDatabaseService {
 public:
  explicit TMSQLCEService(TQuorvelServiceList& owner)
      : TFileDatabaseService(owner, {"TMSQLCEService", "Microsoft SQL Server Compact Edition", "MSQLCE", "msqlce", "MSQLCE",
                                     [](const THTTPIni& ini) -> const TFileDatabaseSection& { return ini.MSQLCE; }}) {}
};

}  // namespace quorvel
