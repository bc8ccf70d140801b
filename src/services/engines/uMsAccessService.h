#pragma once
// The project's Access database files: their folder made ready and published (see TFileDatabaseService).
#include "config/uQuorvelHTTPIni.h"
#include "services/engines/uFileDatabaseService.h"

namespace quorvel {

class TMsAccessService : public TFileDatabaseService {
 public:
  explicit TMsAccessService(TQuorvelServiceList& owner)
      : TFileDatabaseService(owner, {"TMsAccessService", "Ms Access", "MsAccess", "msaccess", "MSACCESS",
                                     [](const THTTPIni& ini) -> const TFileDatabaseSection& { return ini.MsAccess; }}) {}
};

}  // namespace quorvel
