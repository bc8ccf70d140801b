#pragma once
// [Firebird]: the Firebird server kept with the project. Its engine folder (BaseDir: the
// configuration files and the project's security database) and its data folder (DataDir) are
// copied to the hard disk unless it runs in place.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/uIniDataFolderKeys.h"
#include "config/uIniDocument.h"

namespace quorvel {

struct TFirebirdSection {
  static constexpr std::string_view kSectionName = "Firebird";

  bool Start = false;
  std::string BaseDir;    // the engine folder: firebird.conf, databases.conf or aliases.conf, security3.fdb
  std::string DemonPath;  // the server program; empty: the system's Firebird 3 server
  // The data keys; their DestinationDir is the section's DestinationDataDir (the parent of the
  // data's versioned copy).
  TDataFolderKeys Data;
  std::string DestinationDir;  // where the engine folder is copied
  bool UseEmbedded = false;    // the application runs the engine itself: no server
  int32_t Port = 3050;
  bool FindFreePort = false;
  bool ShutDownOnExit = false;
  int32_t ShutDownTimeout = 5000;  // milliseconds, per waiting period
  bool ShowShutDownTimeOutMessage = false;
  // How long the server may take to answer its first connection before the start counts as failed.
  int32_t StartTimeout = 30000;
  bool ODBC = false;
  std::string ODBCFolder;

  void Read(const TIniDocument& document);
};

}  // namespace quorvel
