#pragma once
// [MySQL]: the database server kept with the project (MariaDB on this system).
#include <cstdint>
#include <string>
#include <string_view>

#include "config/uIniDataFolderKeys.h"
#include "config/uIniDocument.h"

namespace quorvel {

struct TMySQLSection {
  static constexpr std::string_view kSectionName = "MySQL";

  bool Start = false;
  std::string DemonPath;  // empty: the system's mariadbd
  std::string BaseDir;    // empty: /usr
  std::string BinDir;     // folder of the administration tool; empty: the system's
  TDataFolderKeys Data;
  int32_t Port = 3306;
  bool FindFreePort = true;
  std::string CustomParams;
  bool ShutDownOnExit = false;
  std::string Username;  // unscrambled
  std::string Password;  // unscrambled; never logged
  int32_t ShutDownTimeout = 5000;  // milliseconds, per waiting period
  bool ShowShutDownTimeOutMessage = false;
  // How long the server may take to accept its first connection before the start counts as failed.
  int32_t StartTimeout = 30000;
  bool ODBC = false;
  std::string ODBCFolder;
  // Set when Username or Password is not in the scrambled form (the log says so).
  bool CredentialsUnreadable = false;

  void Read(const TIniDocument& document);
};

}  // namespace quorvel
