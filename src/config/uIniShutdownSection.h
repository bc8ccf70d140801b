#pragma once
// [Shutdown]: the ways the program may end by itself and whether it asks first.
#include <cstdint>
#include <string_view>

#include "config/uIniDocument.h"

namespace quorvel {

struct TShutdownSection {
  static constexpr std::string_view kSectionName = "Shutdown";

  int32_t TimeOut = 120000;  // milliseconds
  bool ShutDownOnTimeOut = false;
  bool ShowTimeOutMessage = false;
  bool ShowApiMessage = false;
  bool ShutDownOnEject = false;
  bool EjectOnShutDown = false;
  bool ShutDownOnBrowser = false;
  bool ShowBrowserMessage = false;

  void Read(const TIniDocument& document);
};

}  // namespace quorvel
