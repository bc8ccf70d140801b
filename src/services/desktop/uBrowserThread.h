#pragma once
// One launch of the browser: waits for the first-launch delay, builds the command line, starts
// the browser and waits for it to end through its pidfd, so that the main thread never blocks on
// the browser. What follows the end (the question, closing the program, the error box) is left to
// the main thread, which the thread tells through its finished callback.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ChildProcess.h"
#include "platform/UniqueFd.h"
#include "services/core/uQuorvelService.h"
#include "services/desktop/uBrowserHandOff.h"

namespace quorvel {

class THTTPIni;
class TLangMessages;
class TQuorvelEnvVars;

// After its windows were asked to close, a browser gets this long before it is sent SIGTERM,
// and after SIGTERM this long before it is left running.
inline constexpr std::chrono::milliseconds kBrowserWindowCloseGrace{3000};
inline constexpr std::chrono::milliseconds kBrowserTerminateGrace{5000};
// How long [Browser] ShowModal waits for the browser's first window, and how often it looks.
inline constexpr std::chrono::milliseconds kBrowserWindowWait{10000};
inline constexpr std::chrono::milliseconds kBrowserWindowPoll{200};

// How a launch ended, for the main thread.
struct TBrowserLaunchOutcome {
  bool BrowserClosed = false;  // a watched browser ended by itself (not handed over, not stopped by us)
  std::string ErrorText;       // the launch failed: the text of the error box
  std::string EndedEarlyText;  // it ended right after its start: the text of the warning box
};

class TBrowserThread {
 public:
  struct TSettings {
    const THTTPIni* Ini = nullptr;
    const TLangMessages* Messages = nullptr;
    const TQuorvelEnvVars* EnvVars = nullptr;
    TQuorvelLogEvent OnLog;
    const void* Sender = nullptr;
    std::string UrlOverride;  // empty: [Browser] Url
    std::chrono::milliseconds WaitBeforeOpen{0};
    // A browser ending this soon after its start handed the page over or failed to start.
    std::chrono::milliseconds HandOffExitWindow{0};
    std::chrono::milliseconds WindowWait = kBrowserWindowWait;
  };
  // Called on the launch thread as its last action.
  using TFinished = std::function<void(TBrowserThread* thread, TBrowserLaunchOutcome outcome)>;

  TBrowserThread(TSettings settings, std::atomic<pid_t>& browserProcessId, TFinished finished);
  // Cancels and joins; a browser still running is left running.
  ~TBrowserThread();
  TBrowserThread(const TBrowserThread&) = delete;
  TBrowserThread& operator=(const TBrowserThread&) = delete;

  void Resume();
  // Main thread: asks the windows of this launch's browser to close; the thread then waits for
  // it and sends it SIGTERM through its pidfd when it does not end.
  void CloseBrowser();
  // Stops waiting: the thread ends soon (after the close sequence when CloseBrowser was called).
  void Cancel();
  void Join();
  // The browser of this launch while it runs; 0 otherwise.
  pid_t BrowserPid();

 private:
  void Execute();
  TBrowserLaunchOutcome Launch();
  TBrowserLaunchOutcome Watch(const TBrowserLaunchPlan& plan);
  TBrowserLaunchOutcome EndedEarly(const TBrowserLaunchPlan& plan, const std::string& how, long long ranMilliseconds);
  // Waits until the browser ends or the thread is woken; true when the browser ended.
  bool WaitForBrowser(std::optional<std::chrono::milliseconds> timeout, bool wakeable);
  bool WaitCancellable(std::chrono::milliseconds delay);
  void RunCloseSequence();
  void LetGo();
  // [Browser] ShowModal: the main thread looks for the browser's windows and asks for the state.
  void ApplyWindowState(const std::string& showModal, pid_t pid);
  void BrowserGone();
  void Log(uint8_t level, const std::string& text) const;
  void Wake();

  TSettings settings_;
  std::atomic<pid_t>& browserProcessId_;
  TFinished finished_;
  std::mutex mutex_;  // held while the child is reaped and while its pid is used
  platform::ChildProcess child_;
  platform::UniqueFd wake_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> closeRequested_{false};
  std::atomic<int> windowsAsked_{0};
  std::thread thread_;
  // Shared with the main thread's window look-up: once set, the pid may no longer be ours.
  struct TWindowLookup {
    std::mutex mutex;
    bool browserGone = false;
  };
  std::shared_ptr<TWindowLookup> windowLookup_ = std::make_shared<TWindowLookup>();
};

// The program that opens web pages: the desktop's association for http, else x-www-browser;
// never a hand-off launcher. "" when there is none.
std::string GetDefaultBrowser();

}  // namespace quorvel
