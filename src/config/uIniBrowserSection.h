#pragma once
// [Browser]: the home page and the browser that shows it.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/uIniDocument.h"

namespace quorvel {

struct TBrowserSection {
  static constexpr std::string_view kSectionName = "Browser";

  bool OpenUrl = false;
  std::string Url;     // variables expanded at each launch
  std::string Path;    // empty: the desktop's default browser
  std::string Params = "%s";
  std::string ShowModal = "NORMAL";
  int32_t WaitBeforeOpen = 0;  // ms, before the first launch only
  bool CloseOnShutDown = false;
  bool AlwaysOpenUrlOnSecondInstance = false;

  void Read(const TIniDocument& document);
};

}  // namespace quorvel
