/*
 * Reads [Main] into TMainSection and supplies the helper that gives DocumentRoot a trailing
 * delimiter.
 */
#include "config/uIniMainSection.h"

#include "platform/Strings.h"

namespace quorvel {

// Example: "C:/site/www" has no trailing delimiter and its last one is '/', giving "C:/site/www/";
// "www" has none and becomes "www\".
std::string IncludeTrailingIniPathDelimiter(std::string_view path) {
  if (path.empty() || path.back() == '\\' || path.back() == '/') return std::string(path);
  size_t lastDelimiter = path.find_last_of("\\/");
  // A value with no delimiter at all gets '\', matching the backslash defaults in this section.
  char delimiter = lastDelimiter != std::string_view::npos && path[lastDelimiter] == '/' ? '/' : '\\';
  return std::string(path) + delimiter;
}

void TMainSection::Read(const TIniDocument& document) {
  const std::string_view s = kSectionName;
  // Blanks are removed only from HostName and PIDFile; the other strings are kept as read.
  HostName = RemoveBlanks(ReadIniString(document, s, "HostName", HostName));
  PIDFile = RemoveBlanks(ReadIniString(document, s, "PIDFile", PIDFile));
  OnSecondInstance = ReadIniString(document, s, "OnSecondInstance", OnSecondInstance);
  ProjectID = ReadIniString(document, s, "ProjectID", ProjectID);
  ProjectName = ReadIniString(document, s, "ProjectName", ProjectName);
  // After Read, DocumentRoot is either empty or ends with a delimiter, so file names can be
  // appended directly.
  DocumentRoot = IncludeTrailingIniPathDelimiter(ReadIniString(document, s, "DocumentRoot", DocumentRoot));
  ShowIcon = ReadIniBool(document, s, "ShowIcon", ShowIcon);
  TrayIcon = ReadIniString(document, s, "TrayIcon", TrayIcon);
  AboutBox = ReadIniString(document, s, "AboutBox", AboutBox);
  // ReadIniColor takes no fallback, so the kNoColor initialiser is not passed on; the field is
  // whatever it returns.
  MaskColor = ReadIniColor(document, s, "MaskColor");
  ShowHint = ReadIniBool(document, s, "ShowHint", ShowHint);
  Hint = ReadIniString(document, s, "Hint", Hint);
  ActiveX = ReadIniString(document, s, "ActiveX", ActiveX);
  LockCD = ReadIniBool(document, s, "LockCD", LockCD);
  CanRunFrom = ReadIniInteger(document, s, "CanRunFrom", CanRunFrom);
  RegistryInstall = ReadIniString(document, s, "Registry.Install", RegistryInstall);
  RegistryUninstall = ReadIniString(document, s, "Registry.Uninstall", RegistryUninstall);
}

}  // namespace quorvel
