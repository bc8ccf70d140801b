#pragma once
// Databases kept as files that the web application opens itself (SQLite, Access, SQL Server
// Compact): no engine runs. The service gets their folder ready (copied to the hard disk when
// the project says so, after the copy and overwrite questions) and publishes where it is and
// whether it is writable, so the application opens the right files.
#include <string>

#include "services/core/uDataFolderPreparation.h"
#include "services/core/uQuorvelService.h"

namespace quorvel {

struct TFileDatabaseSection;

struct TFileDatabaseKind {
  std::string className;     // "TSQLiteService"
  std::string logName;       // "SQLite", "Ms Access"
  std::string registryName;  // "SQLite", "MsAccess": the stored destination
  std::string messagePrefix; // "sqlite"
  std::string variablePart;  // "SQLITE": QUORVEL_SQLITE_DATADIR
  const TFileDatabaseSection& (*section)(const THTTPIni& ini);
};

class TFileDatabaseService : public TQuorvelService {
 public:
  TFileDatabaseService(TQuorvelServiceList& owner, TFileDatabaseKind kind);
  std::string ClassName() const override { return kind_.className; }
  bool Start() override;
  void Stop() override;

  const std::string& DataFolder() const { return dataFolder_; }

 private:
  void ExportVariable(const std::string& name, const std::string& value);

  TFileDatabaseKind kind_;
  TDataFolderPreparation data_;
  std::string dataFolder_;
};

}  // namespace quorvel
