#pragma once
// [SplashScreen] and [SplashScreens]: the windows shown while the program starts and while it
// shuts down. The older [SplashScreen] keys are read first and [SplashScreens] last, each read
// keeping the value reached so far as its default, so the later section and the newer key win.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/uIniDocument.h"
#include "config/uIniValues.h"

namespace quorvel {

// A movie shown in place of the picture. No movie player exists on this system, so a movie
// counts as missing and the picture is shown; the settings are still read as written.
struct THTTPFlash {
  std::string Movie;  // variables expanded before use
  int32_t Width = 0;
  int32_t Height = 0;
  std::string Quality;
  std::string BGColor;
  std::string WMode;
  bool Loop = false;
  bool Menu = false;
};

struct TStartupSplashScreenSettings {
  bool Show = false;
  int32_t Time = 0;  // ms the window stays at least
  bool WaitForInit = true;
  std::string FileName = "##QUORVEL_PATH##\\data\\splash.bmp";
  TColor MaskColor = kNoColor;
  THTTPFlash Flash;
};

struct TShutdownSplashScreenSettings {
  bool Show = false;
  int32_t Time = 0;
  bool WaitForShutdown = true;
  std::string FileName = "##QUORVEL_PATH##\\data\\splash.bmp";
  TColor MaskColor = kNoColor;
  THTTPFlash Flash;
};

struct TSplashScreenSection {
  static constexpr std::string_view kSectionName = "SplashScreens";
  static constexpr std::string_view kOlderSectionName = "SplashScreen";

  TStartupSplashScreenSettings Startup;
  TShutdownSplashScreenSettings Shutdown;

  void Read(const TIniDocument& document);
};

}  // namespace quorvel
