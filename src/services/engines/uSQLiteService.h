#pragma once
// The project's SQLite database files: their folder made ready and published (see TFileDatabaseService).
#include "config/uQuorvelHTTPIni.h"
#include "services/engines/uFileDatabaseService.h"

namespace quorvel {

class TSQLiteService : public TFileDatabaseService {
 public:
  explicit TSQLiteService(TQuorvelServiceList& owner)
      : TFileDatabaseService(owner, {"TSQLiteService", "SQLite", "SQLite", "sqlite", "SQLITE",
                                     [](const THTTPIni& ini) -> const TFileDatabaseSection& { return ini.SQLite; }}) {}
};

}  // namespace quorvel
