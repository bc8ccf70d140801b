/*
 * Fills a TDataFolderKeys from any engine section, starting from values already set to that
 * section's defaults. Each key overwrites only when present. The overwrite question's keys default
 * to the copy question's values as just read, so AskUserForCopy must be read first.
 */
#include "config/uIniDataFolderKeys.h"

#include <charconv>

#include "config/uIniValues.h"
#include "platform/Strings.h"

namespace quorvel {
namespace {

// Takes the whole trimmed text as a decimal number: "  250 " gives 250, while "250MB", "" and
// "+250" fail the end or error check and give the default. A value beyond the 64-bit range also
// gives the default.
int64_t ReadIniInt64(const TIniDocument& document, std::string_view section, std::string_view key, int64_t defaultValue) {
  std::string text = Trim(ReadIniString(document, section, key, ""));
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty() ? value : defaultValue;
}

}  // namespace

// The caller passes the section name, because several sections share these keys.
void TDataFolderKeys::Read(const TIniDocument& document, std::string_view s) {
  DataDir = ReadIniString(document, s, "DataDir", DataDir);
  DestinationDir = ReadIniString(document, s, "DestinationDir", DestinationDir);
  CopyDataToHardDisk = ReadIniBool(document, s, "CopyDataToHardDisk", CopyDataToHardDisk);
  RunLocally = ReadIniBool(document, s, "RunLocally", RunLocally);
  DatabaseVersion = ReadIniInteger(document, s, "DatabaseVersion", DatabaseVersion);
  DeleteOldDatabases = ReadIniBool(document, s, "DeleteOldDatabases", DeleteOldDatabases);
  Overwrite = ReadIniBool(document, s, "Overwrite", Overwrite);
  // The copy question's answers are the overwrite question's defaults.
  AskUserForCopy = ReadIniBool(document, s, "AskUserForCopy", AskUserForCopy);
  AskUserForCopyDefaultButton = ReadIniString(document, s, "AskUserForCopyDefaultButton", AskUserForCopyDefaultButton);
  // For example, AskUserForCopy=1 with no AskUserForOverwrite key leaves AskUserForOverwrite true.
  AskUserForOverwrite = ReadIniBool(document, s, "AskUserForOverwrite", AskUserForCopy);
  AskUserForOverwriteDefaultButton =
      ReadIniString(document, s, "AskUserForOverwriteDefaultButton", AskUserForCopyDefaultButton);
  ShowCopyProgressWindow = ReadIniBool(document, s, "ShowCopyProgressWindow", ShowCopyProgressWindow);
  UseInteractiveInstall = ReadIniBool(document, s, "UseInteractiveInstall", UseInteractiveInstall);
  SpaceNeeded = ReadIniInt64(document, s, "SpaceNeeded", SpaceNeeded);
  ClearOnShutDown = ReadIniBool(document, s, "ClearOnShutDown", ClearOnShutDown);
  AskUserForClearOnShutDown = ReadIniBool(document, s, "AskUserForClearOnShutDown", AskUserForClearOnShutDown);
  AskUserForClearOnShutDownDefaultButton =
      ReadIniString(document, s, "AskUserForClearOnShutDownDefaultButton", AskUserForClearOnShutDownDefaultButton);
}

}  // namespace quorvel
