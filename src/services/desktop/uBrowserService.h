#pragma once
// Opens the site's home page in a web browser once the services before it have started, watches
// that browser, and can end the program when the user closes it. At shutdown it can close the
// browser it started (never another one). Each launch runs on its own TBrowserThread.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/core/uQuorvelService.h"
#include "services/desktop/uBrowserThread.h"

namespace quorvel {

// A browser that ends this soon after its start was not closed by the user: it handed the page
// to a running instance (recognised or not) or failed to start.
inline constexpr std::chrono::milliseconds kHandOffExitWindow{3000};

class TBrowserService : public TQuorvelService {
 public:
  explicit TBrowserService(TQuorvelServiceList& owner);
  ~TBrowserService() override;

  std::string ClassName() const override { return "TBrowserService"; }
  bool Start() override;
  // Closes the browser when [Browser] OpenUrl and CloseOnShutDown ask for it, then ends every
  // launch thread; browsers not closed are left running.
  void Stop() override;

  // Opens url (empty: [Browser] Url) on a new launch thread; without a display it only logs
  // that the page is not opened, so no browser is watched. Main thread.
  void OpenBrowser(const std::string& url);
  // Asks the windows of the browsers this program started to close, then stops those browsers
  // politely (SIGTERM through their pidfd). Main thread.
  void CloseBrowser();
  // For the web server's idle time-out: with [Shutdown] ShowTimeOutMessage, asks whether to keep
  // the program running. True when the program is to close now. Main thread.
  bool ConfirmTimeoutShutdown();

  // The newest browser being watched, 0 when none.
  std::atomic<pid_t> BrowserProcessId{0};
  // How the program is ended when the browser closes; tests put their own.
  std::function<void()> OnCloseMainForm;
  std::chrono::milliseconds HandOffExitWindow = kHandOffExitWindow;
  std::chrono::milliseconds WindowWait = kBrowserWindowWait;

  // Main thread: a launch thread has ended.
  void BrowserThreadTerminated(TBrowserThread* thread, const TBrowserLaunchOutcome& outcome);
  // Launch threads still running (tests).
  size_t LaunchCount() const { return threads_.size(); }

 private:
  struct TLifeline {
    TBrowserService* service;
  };

  void AskBeforeShutdown();
  void CloseMainForm();

  std::shared_ptr<TLifeline> lifeline_;
  std::vector<std::unique_ptr<TBrowserThread>> threads_;
  bool firstLaunchDone_ = false;
  bool stopping_ = false;
};

}  // namespace quorvel
