#include "config/uIniWebServerSection.h"

#include "config/uIniValues.h"

namespace quorvel {

void TWebServerSection::Read(const TIniDocument& document) {
  const std::string_view s = kSectionName;
  LogLevel = ReadIniInteger(document, s, "LogLevel", LogLevel);
  LogPath = ReadIniString(document, s, "LogPath", LogPath);
}

}  // namespace quorvel
