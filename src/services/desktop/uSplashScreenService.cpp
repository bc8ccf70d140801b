/*
 * Shows a picture window for the start-up or shutdown phase and closes it only when its timer has
 * run out and, if the settings ask to wait, the orchestrator has reported that phase finished.
 * ShowSplash records the phase and arms a timer on the main event loop. TimeIsUp and
 * StartupFinished or ShutdownFinished each check the other's flag, so whichever comes second
 * closes the window. Without a desktop only the timer runs.
 */
#include "services/desktop/uSplashScreenService.h"

#include <algorithm>
#include <chrono>

#include "config/uLangMessages.h"
#include "config/uQuorvelHTTPIni.h"
#include "platform/SocketAddress.h"
#include "platform/DesktopSession.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "services/core/uSettingsCheck.h"

namespace quorvel {
namespace {

constexpr const char* kNoClient = platform::kNoClientAddress;
constexpr const char* kBuiltInCaption = "Quorvel";

}  // namespace

TSplashScreenService::TSplashScreenService(TQuorvelServiceList& owner) : TQuorvelService(owner) {}

TSplashScreenService::~TSplashScreenService() {
  // The timer is cancelled first so its callback, which captures this, cannot run on a destroyed
  // object.
  platform::EventLoop::Main().CancelTimer(timer_);
  CloseSplash();
}

bool TSplashScreenService::Start() {
  TimeElapsed = false;
  if (Ini->SplashScreen.Startup.Show) ShowSplash(Ini->SplashScreen.Startup, TPhase::Startup);
  return true;
}

void TSplashScreenService::Stop() {
  TimeElapsed = false;
  if (Ini && Ini->SplashScreen.Shutdown.Show) ShowSplash(Ini->SplashScreen.Shutdown, TPhase::Shutdown);
}

template <class TSettings>
void TSplashScreenService::ShowSplash(const TSettings& settings, TPhase phase) {
  phase_ = phase;
  // A shutdown splash shown while the start-up timer is still pending replaces it, so TimeIsUp
  // only ever sees the newest phase.
  platform::EventLoop::Main().CancelTimer(timer_);
  timer_ = 0;
  if (platform::DesktopAvailable()) {
    std::string movie = Trim(Owner.EnvVars.Expand(settings.Flash.Movie));
    // An existing movie file is only logged at level 2; the picture is shown either way.
    if (!movie.empty() && platform::FileExists(platform::ToNativePath(movie)))
      Log(2, Format("%s No movie player is available; the splash shows its picture instead of %s", {kNoClient, movie}));
    platform::PictureWindowOptions options;
    options.pictureFile = platform::ToNativePath(Owner.EnvVars.Expand(settings.FileName));
    if (settings.MaskColor != kNoColor) options.maskColor = static_cast<uint32_t>(settings.MaskColor);
    options.builtInCaption = Messages ? Messages->ProductName : kBuiltInCaption;
    options.splash = true;
    SplashScreen.Show(options);
  } else {
    platform::ReportHeadlessOnce([this](const std::string& line) { Log(1, line); });
  }
  // A negative Time is clamped to 0. The callback clears timer_ because the timer has fired, so a
  // later CancelTimer is not handed a spent id.
  timer_ = platform::EventLoop::Main().AddTimer(std::chrono::milliseconds(std::max(0, settings.Time)), [this] {
    timer_ = 0;
    TimeIsUp();
    return false;
  });
}

void TSplashScreenService::TimeIsUp() {
  TimeElapsed = true;
  // Example: Time 2000 with WaitForInit set and StartupDone still false at 2000 ms keeps the
  // window up; StartupFinished then sees TimeElapsed and closes it.
  if (phase_ == TPhase::Startup) {
    if (!Ini->SplashScreen.Startup.WaitForInit || StartupDone) CloseSplash();
  } else if (phase_ == TPhase::Shutdown) {
    if (!Ini->SplashScreen.Shutdown.WaitForShutdown || ShutdownDone) CloseSplash();
  }
}

void TSplashScreenService::StartupFinished() {
  StartupDone = true;
  if (TimeElapsed) CloseSplash();
}

void TSplashScreenService::ShutdownFinished() {
  ShutdownDone = true;
  if (TimeElapsed) CloseSplash();
}

void TSplashScreenService::CloseSplash() { SplashScreen.Close(); }

void TSplashScreenService::CheckSettings(TSettingsCheck& check) const {
  if (!Ini) return;
  const TSplashScreenSection& splash = Ini->SplashScreen;
  // The name is expanded and made native as ShowSplash does, so the check looks at the file that
  // would actually be shown.
  if (splash.Startup.Show)
    check.NeedsFile("SplashScreens", "Startup.FileName", platform::ToNativePath(Owner.EnvVars.Expand(splash.Startup.FileName)));
  if (splash.Shutdown.Show)
    check.NeedsFile("SplashScreens", "Shutdown.FileName",
                    platform::ToNativePath(Owner.EnvVars.Expand(splash.Shutdown.FileName)));
}

}  // namespace quorvel
