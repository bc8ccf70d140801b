#pragma once
// [Main]: identity of the project, its web root, tray icon and where the program may run from.
#include <string>
#include <string_view>

#include "config/uIniDocument.h"
#include "config/uIniValues.h"

namespace quorvel {

struct TMainSection {
  static constexpr std::string_view kSectionName = "Main";

  std::string HostName;
  std::string PIDFile = "##QUORVEL_TEMP##\\quorvel.pid";
  std::string OnSecondInstance = "##PREVIOUS_INSTANCE##";
  std::string ProjectID = "282D1B73-E9B0-46B2-94DA-4DDA744AE8C2";
  std::string ProjectName = "quorvel";
  std::string DocumentRoot = "##QUORVEL_PATH##\\www";
  bool ShowIcon = false;
  std::string TrayIcon;
  std::string AboutBox = "##QUORVEL_PATH##\\data\\about.bmp";
  TColor MaskColor = kNoColor;
  bool ShowHint = false;
  std::string Hint;
  // Kept as written; the ActiveX service splits it with SplitIniList.
  std::string ActiveX;
  bool LockCD = false;
  int32_t CanRunFrom = 2;
  std::string RegistryInstall;
  std::string RegistryUninstall;

  void Read(const TIniDocument& document);
};

// Appends a path delimiter unless the value already ends with one; the delimiter matches the
// last one the value uses ("\" when it has none). An empty value stays empty.
std::string IncludeTrailingIniPathDelimiter(std::string_view path);

}  // namespace quorvel
