#pragma once
// The splash windows: one while the program starts, another while it shuts down. Each stays up
// for at least its configured time and, when asked, until the start-up (or shutdown) of every
// service has finished. Without a display the timing still runs and no window is shown.
#include <string>

#include "config/uIniSplashScreenSection.h"
#include "platform/EventLoop.h"
#include "platform/SplashWindow.h"
#include "services/core/uQuorvelService.h"

namespace quorvel {

class TSplashScreenService : public TQuorvelService {
 public:
  explicit TSplashScreenService(TQuorvelServiceList& owner);
  ~TSplashScreenService() override;

  std::string ClassName() const override { return "TSplashScreenService"; }
  // Shows the start-up splash when [SplashScreens] Startup.Show asks for it.
  bool Start() override;
  // Shows the shutdown splash when Shutdown.Show asks for it; returns at once.
  void Stop() override;
  // The pictures of the windows that are shown.
  void CheckSettings(TSettingsCheck& check) const override;

  // The orchestrator: every service has started / has been stopped.
  void StartupFinished();
  void ShutdownFinished();

  bool SplashVisible() const { return SplashScreen.Visible(); }

  bool TimeElapsed = false;
  bool StartupDone = false;
  bool ShutdownDone = false;
  // The splash window (TSplashScreen).
  platform::PictureWindow SplashScreen;

 private:
  enum class TPhase { None, Startup, Shutdown };

  template <class TSettings>
  void ShowSplash(const TSettings& settings, TPhase phase);
  void TimeIsUp();
  void CloseSplash();

  TPhase phase_ = TPhase::None;
  platform::EventLoop::TimerId timer_ = 0;
};

}  // namespace quorvel
