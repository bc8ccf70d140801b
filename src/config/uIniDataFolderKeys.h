#pragma once
// The keys with which an engine's section says where its data lives and whether it is copied
// from the medium to the hard disk first. Every database and application-server section has them;
// only their defaults differ from section to section.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/uIniDocument.h"

namespace quorvel {

struct TDataFolderKeys {
  std::string DataDir;
  std::string DestinationDir;
  bool CopyDataToHardDisk = false;
  bool RunLocally = false;
  int32_t DatabaseVersion = 1;
  bool DeleteOldDatabases = true;
  bool Overwrite = false;
  bool AskUserForCopy = false;
  std::string AskUserForCopyDefaultButton = "Yes";
  bool AskUserForOverwrite = false;
  std::string AskUserForOverwriteDefaultButton = "Yes";
  bool ShowCopyProgressWindow = true;
  bool UseInteractiveInstall = false;
  int64_t SpaceNeeded = 0;
  bool ClearOnShutDown = false;
  bool AskUserForClearOnShutDown = false;
  std::string AskUserForClearOnShutDownDefaultButton = "Yes";

  // Reads the keys of section over the values held now (the section's defaults). An absent
  // overwrite question key takes the value of its copy question key.
  void Read(const TIniDocument& document, std::string_view section);
};

}  // namespace quorvel
