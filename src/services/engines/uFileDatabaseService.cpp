#include "services/engines/uFileDatabaseService.h"

#include "config/uQuorvelHTTPIni.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "services/core/uEngineControl.h"

namespace quorvel {

TFileDatabaseService::TFileDatabaseService(TQuorvelServiceList& owner, TFileDatabaseKind kind)
    : TQuorvelService(owner), kind_(std::move(kind)), data_(*this, kind_.messagePrefix, kind_.registryName) {
  data_.LogName = kind_.logName;
}

void TFileDatabaseService::ExportVariable(const std::string& name, const std::string& value) {
  ExportEngineVariable(*this, kind_.variablePart, name, value);
}

bool TFileDatabaseService::Start() {
  if (!Ini) return true;
  const TFileDatabaseSection& settings = kind_.section(*Ini);
  ShowWarnings = Ini->Warnings.ForService(kind_.className);
  // 1. The ODBC driver's registry entries (only sections that have the keys set them).
  if (settings.ODBC) {
    InstallOdbcDrivers(*this, kind_.logName, settings.ODBCFolder);
  }
  // 2. Nothing to prepare unless the files are to be copied: the application finds them itself.
  if (!settings.Data.CopyDataToHardDisk) return true;
  TDataFolderKeys keys = settings.Data;
  keys.RunLocally = false;  // these sections have no such key
  if (!data_.Prepare(keys)) return false;
  // 3. The copy, or the files in place when the user declined copying them.
  bool inPlace = data_.Declined && !keys.UseInteractiveInstall;
  dataFolder_ = inPlace ? platform::ExcludeTrailingDelimiter(Owner.EnvVars.ExpandPathNoDelimiter(keys.DataDir))
                        : data_.DataFolder;
  ExportVariable("DATADIR", dataFolder_);
  ExportVariable("WRITABLE", inPlace ? "0" : "1");
  ExportVariable("DATABASEVERSION", std::to_string(keys.DatabaseVersion));
  return true;
}

void TFileDatabaseService::Stop() {
  if (!Ini) return;
  const TFileDatabaseSection& settings = kind_.section(*Ini);
  if (settings.ODBC) {
    UninstallOdbcDrivers(*this, kind_.logName, settings.ODBCFolder);
  }
  data_.ClearAtShutdown(settings.Data);
}

}  // namespace quorvel
