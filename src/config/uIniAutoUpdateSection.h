#pragma once
// [AutoUpdate]: when and where the project looks for a newer version of itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/uIniDocument.h"

namespace quorvel {

struct TAutoUpdateSection {
  static constexpr std::string_view kSectionName = "AutoUpdate";

  bool Start = false;
  int32_t CheckEveryType = 1;  // 0: program starts, 1: days, other values: never
  int32_t CheckEvery = 7;
  bool Background = false;
  std::string CheckURL;  // the version file, http or https only
  std::string CurrentVersion = "1.0.0.0";
  bool AskUserForUpdate = true;
  std::string AskUserForUpdateDefaultButton = "Yes";
  // Longest time the whole download of the version file may take, in milliseconds (0 or less:
  // the default).
  int32_t Timeout = 30000;
  // Certificates trusted for the update server; "": the system's authorities.
  std::string CAFile;

  void Read(const TIniDocument& document);
};

}  // namespace quorvel
