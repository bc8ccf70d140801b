#pragma once
// [PostgreSQL]: the PostgreSQL server kept with the project.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/uIniDataFolderKeys.h"
#include "config/uIniDocument.h"

namespace quorvel {

struct TPostgreSQLSection {
  static constexpr std::string_view kSectionName = "PostgreSQL";

  bool Start = false;
  std::string DemonDir;  // folder of postgres and pg_ctl; empty: the system's PostgreSQL 15
  TDataFolderKeys Data;
  int32_t Port = 5432;
  bool FindFreePort = false;
  std::string CustomParams;
  bool ShutDownOnExit = false;
  int32_t ShutDownTimeout = 5000;  // milliseconds, per waiting period
  bool ShowShutDownTimeOutMessage = false;
  // How long the server may take to accept its first session before the start counts as failed.
  int32_t StartTimeout = 30000;
  bool ODBC = false;
  std::string ODBCFolder;

  void Read(const TIniDocument& document);
};

}  // namespace quorvel
