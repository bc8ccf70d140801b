#pragma once
// [WebServer]: the built-in HTTP server. Only the log keys are read so far.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/uIniDocument.h"

namespace quorvel {

struct TWebServerSection {
  static constexpr std::string_view kSectionName = "WebServer";

  int32_t LogLevel = 0;  // 0 no log, 1 main events, 2 every line
  std::string LogPath;   // variables expanded when the log is opened

  void Read(const TIniDocument& document);
};

}  // namespace quorvel
