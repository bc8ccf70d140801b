/*
 * Runs one browser launch on its own thread, from an optional cancellable delay to the end of the
 * browser process. Launch picks the program: the configured Path, the desktop's default entry, or
 * the x-www-browser alternative. It then asks PlanBrowserLaunch for arguments and watching, starts
 * the child, and hands over to Watch, which waits on the child or an eventfd that Cancel and
 * CloseBrowser write. child_ is shared with main-thread callers under mutex_, while the browser id
 * is an atomic owned by the service and shared by every launch. Window-state requests run as a
 * timer on the main loop, and BrowserGone stops that timer before the process id can be reused.
 * Execute always ends with LetGo, then the finished callback as the last step.
 */
#include "services/desktop/uBrowserThread.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "config/uLangMessages.h"
#include "config/uQuorvelEnvVars.h"
#include "config/uQuorvelHTTPIni.h"
#include "platform/SocketAddress.h"
#include "platform/CommandLine.h"
#include "platform/DesktopEntry.h"
#include "platform/DesktopWindows.h"
#include "platform/EventLoop.h"
#include "platform/Folders.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/RunningPrograms.h"
#include "platform/Strings.h"
#include "services/desktop/uBrowserHandOff.h"

namespace quorvel {
namespace {

// The first %s of every log line here, in place of a client address.
constexpr const char* kNoClient = platform::kNoClientAddress;
// Looked up on the search path as the fallback browser.
constexpr const char* kBrowserAlternative = "x-www-browser";

// A launcher that ends at once after passing the page on is no browser to watch, so it is refused
// under both its own path and the path its links lead to.
bool UsableBrowser(const std::string& path) {
  if (!platform::FileExists(path)) return false;
  platform::ProgramIdentity identity = platform::IdentityOf(path);
  return !IsHandOffLauncher(identity.path) && !IsHandOffLauncher(identity.resolvedPath);
}

// A name without "/" is looked up on the search path, as a command line would be.
std::string LocateProgram(const std::string& program) {
  // A bare name that is not found is kept as is, so the start fails and the error message names
  // what was asked for.
  if (program.find('/') != std::string::npos) return platform::ResolveProgram(program);
  std::string found = platform::SearchProgramInPath(program);
  return found.empty() ? program : found;
}

}  // namespace

std::string GetDefaultBrowser() {
  return ChooseDefaultBrowser(platform::DefaultBrowserProgram(), platform::SearchProgramInPath(kBrowserAlternative),
                              UsableBrowser);
}

// The eventfd starts at 0 and is non-blocking. Wake adds to it, and the waits poll it.
// browserProcessId refers to the service's atomic, which every launch thread shares.
TBrowserThread::TBrowserThread(TSettings settings, std::atomic<pid_t>& browserProcessId, TFinished finished)
    : settings_(std::move(settings)),
      browserProcessId_(browserProcessId),
      finished_(std::move(finished)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Cancel first so a thread in a wait returns, then Join, then LetGo, which leaves the browser
// running instead of ending it.
TBrowserThread::~TBrowserThread() {
  Cancel();
  Join();
  LetGo();
}

// A second call does nothing while the thread is still joinable.
void TBrowserThread::Resume() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Execute(); });
}

void TBrowserThread::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wake_.Get(), &one, sizeof one);
}

// The flag is set before the wake, so a waiter that wakes up always sees it.
void TBrowserThread::Cancel() {
  cancelled_ = true;
  Wake();
}

void TBrowserThread::Join() {
  // Joining from the thread itself would throw std::system_error, so that case is skipped.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

pid_t TBrowserThread::BrowserPid() {
  std::lock_guard lock(mutex_);
  return child_.Active() ? child_.Pid() : 0;
}

// Runs on the main thread. The flag and the wake let Watch, on the launch thread, run the close
// sequence and reap the child.
void TBrowserThread::CloseBrowser() {
  std::lock_guard lock(mutex_);
  // Unreaped, the child keeps its process id, so the windows found by it are its own.
  if (!child_.Active() || !child_.Running()) return;
  windowsAsked_ = platform::AskWindowsOfProcessToClose(child_.Pid());
  Log(2, Format("%s Closing the browser (process %s): %s windows asked to close",
                {kNoClient, std::to_string(child_.Pid()), std::to_string(windowsAsked_.load())}));
  closeRequested_ = true;
  Wake();
}

void TBrowserThread::Log(uint8_t level, const std::string& text) const {
  if (settings_.OnLog) settings_.OnLog(settings_.Sender, level, text);
}

void TBrowserThread::Execute() {
  TBrowserLaunchOutcome outcome;
  try {
    outcome = Launch();
  } catch (const std::exception& error) {
    Log(1, Format("%s Error opening the browser: %s", {kNoClient, error.what()}));
  }
  // LetGo comes before the callback, because the object may be freed right after it.
  LetGo();
  // Last action: the main thread may free this object as soon as it hears of the end.
  finished_(this, std::move(outcome));
}

// Returns false once cancelled. A delay of 0 or less only checks the flag. After EINTR the poll
// starts again with the full delay.
bool TBrowserThread::WaitCancellable(std::chrono::milliseconds delay) {
  if (delay.count() > 0) {
    pollfd entry{wake_.Get(), POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&entry, 1, static_cast<int>(delay.count()));
    } while (ready < 0 && errno == EINTR);
  }
  return !cancelled_;
}

TBrowserLaunchOutcome TBrowserThread::Launch() {
  if (!WaitCancellable(settings_.WaitBeforeOpen)) return {};
  const THTTPIni& ini = *settings_.Ini;
  const TQuorvelEnvVars& vars = *settings_.EnvVars;

  TBrowserLaunchInput input;
  input.ConfiguredPath = ini.Browser.Path;
  input.Url = vars.Expand(settings_.UrlOverride.empty() ? ini.Browser.Url : settings_.UrlOverride);
  input.ShutDownOnBrowser = ini.Shutdown.ShutDownOnBrowser;
  // Path is expanded, trimmed and made native before the search. The desktop entry is used only
  // when its program is usable, with the URL put in by DefaultBrowserCommand.
  if (!ini.Browser.Path.empty()) {
    input.Program = LocateProgram(platform::ToNativePath(Trim(vars.Expand(ini.Browser.Path))));
    input.Params = vars.Expand(ini.Browser.Params);
  } else if (auto entry = platform::DefaultBrowserCommand(input.Url); entry && UsableBrowser(entry->program)) {
    // Started as the desktop starts it: wrappers (flatpak run, env) and the URL where the entry says.
    input.Program = entry->program;
    input.EntryArguments = entry->arguments;
  } else {
    // The associated program is passed empty, so only x-www-browser is tried here. If none is
    // found, Program stays empty and the start below reports ENOENT.
    input.Program = ChooseDefaultBrowser({}, platform::SearchProgramInPath(kBrowserAlternative), UsableBrowser);
  }
  // The identity is worked out from the program together with the arguments it will receive.
  std::vector<std::string> launchArguments =
      !ini.Browser.Path.empty() ? platform::SplitArguments(input.Params) : input.EntryArguments;
  platform::ProgramIdentity identity = platform::IdentityOf(input.Program, launchArguments);
  input.ResolvedProgram = identity.executable.empty() ? identity.resolvedPath : identity.executable;
  // This process's own id is excluded, so only other instances make a hand-off possible.
  input.InstanceRunning = !input.Program.empty() && !platform::RunningInstancesOf(identity, ::getpid()).empty();
  TBrowserLaunchPlan plan = PlanBrowserLaunch(input);
  // Logged only when watching was asked for and switched off.
  if (input.ShutDownOnBrowser && !plan.HandOffReason.empty())
    Log(2, Format("%s The browser is not watched: %s", {kNoClient, plan.HandOffReason}));

  platform::ChildProcessOptions options;
  options.program = plan.Program;
  options.arguments = plan.Arguments;
  std::string folder = platform::FolderOf(plan.Program);
  if (platform::DirectoryExists(folder)) options.workingFolder = folder;
  options.output = platform::StreamMode::Null;
  options.error = platform::StreamMode::Null;
  // It may be the user's everyday browser: it never ends because we do.
  options.lifetime = platform::ChildLifetime::OutlivesProgram;

  // ENOENT stays the error when there is no program to start.
  int error = ENOENT;
  pid_t pid = 0;
  {
    // The child is started under the mutex that BrowserPid and CloseBrowser take, so the main
    // thread never sees a half-started child. A cancellation that arrived during the planning
    // starts nothing.
    std::lock_guard lock(mutex_);
    if (cancelled_) return {};
    if (!plan.Program.empty()) error = child_.Start(options);
    if (!error) pid = child_.Pid();
  }
  std::string commandLine = plan.Program + " " + plan.Parameters;
  if (error) {
    std::string reason = platform::ProcessErrorText(error);
    Log(1, Format("%s Error starting %s (%s): %s", {kNoClient, commandLine, plan.Url, reason}));
    TBrowserLaunchOutcome outcome;
    // Without messages, the key itself serves as the pattern.
    std::string pattern = settings_.Messages ? settings_.Messages->GetMessage("webserver_error_openbrowserurl")
                                             : std::string("webserver_error_openbrowserurl");
    outcome.ErrorText = Format(pattern, {commandLine, plan.Url}) + "\r\n" + reason;
    return outcome;
  }
  // The newest launch becomes the watched browser, replacing any older id.
  browserProcessId_.store(pid);
  Log(2, Format("%s Browser started: %s (process %s)", {kNoClient, commandLine, std::to_string(pid)}));
  ApplyWindowState(ini.Browser.ShowModal, pid);
  return Watch(plan);
}

// True only when the child ended. With wakeable false, -1 is passed instead of the wake
// descriptor, so the wait runs until the end or the timeout.
bool TBrowserThread::WaitForBrowser(std::optional<std::chrono::milliseconds> timeout, bool wakeable) {
  return child_.WaitForEndOrWakeUp(wakeable ? wake_.Get() : -1, timeout) == platform::ChildProcess::WaitOutcome::Ended;
}

TBrowserLaunchOutcome TBrowserThread::Watch(const TBrowserLaunchPlan& plan) {
  auto started = std::chrono::steady_clock::now();
  // A wake without an end is either a close request, a cancellation, or neither; in the last case
  // the wait simply starts again.
  while (!WaitForBrowser(std::nullopt, true)) {
    if (closeRequested_) {
      RunCloseSequence();
      return {};
    }
    if (cancelled_) return {};
  }
  std::optional<platform::ExitStatus> status;
  pid_t pid;
  // The window look-up is stopped before reaping, because after the reap the process id may belong
  // to another process.
  BrowserGone();
  {
    std::lock_guard lock(mutex_);
    pid = child_.Pid();
    status = child_.Wait();
  }
  auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::string how = !status ? std::string("unknown status")
                    : status->exited ? "exit code " + std::to_string(status->code)
                                     : "signal " + std::to_string(status->signal);
  Log(2, Format("%s The browser (process %s) has ended: %s", {kNoClient, std::to_string(pid), how}));
  // Only our own launch is cleared: a newer browser being watched keeps its id.
  browserProcessId_.compare_exchange_strong(pid, 0);
  // A cancelled or closed launch shows nothing and ends nothing.
  if (cancelled_ || closeRequested_) return {};
  // A signal counts as not exited normally, and an unknown status gives code -1.
  switch (JudgeBrowserEnd(plan.Watch, plan.InstanceRunning, status && status->exited, status ? status->code : -1,
                          ran.count(), settings_.HandOffExitWindow.count())) {
    case TBrowserEnd::HandedOver:
      Log(2, Format("%s The browser handed the page to its running instance", {kNoClient}));
      return {};
    case TBrowserEnd::EndedEarly:
      return EndedEarly(plan, how, ran.count());
    case TBrowserEnd::Closed: {
      TBrowserLaunchOutcome outcome;
      outcome.BrowserClosed = true;
      return outcome;
    }
    case TBrowserEnd::Unwatched:
      break;
  }
  return {};
}

TBrowserLaunchOutcome TBrowserThread::EndedEarly(const TBrowserLaunchPlan& plan, const std::string& how,
                                                 long long ranMilliseconds) {
  std::string commandLine = plan.Program + " " + plan.Parameters;
  Log(1, Format("%s The browser %s ended %s ms after its start (%s): it failed or handed the page to an instance "
                "not recognised; the program keeps running, %s can be opened by hand",
                {kNoClient, commandLine, std::to_string(ranMilliseconds), how, plan.Url}));
  // Falls back to the built-in text when the message file has no entry or there is no message set.
  std::string pattern = settings_.Messages
                            ? settings_.Messages->GetMessageOrBuiltIn(kBrowserEndedEarlyKey, kBrowserEndedEarlyText)
                            : std::string(kBrowserEndedEarlyText);
  TBrowserLaunchOutcome outcome;
  outcome.EndedEarlyText = Format(pattern, {commandLine, how, plan.Url});
  return outcome;
}

// Up to two grace periods. The first applies only when windows were asked to close; if the browser
// has not ended by then, SIGTERM is sent and a second grace follows. A browser still running after
// both stays unreaped and running.
void TBrowserThread::RunCloseSequence() {
  // Marks the browser gone, reaps it, and clears the shared id only if it still holds this
  // launch's pid.
  auto reap = [this] {
    BrowserGone();
    std::lock_guard lock(mutex_);
    pid_t pid = child_.Pid();
    child_.Wait();
    browserProcessId_.compare_exchange_strong(pid, 0);
  };
  if (windowsAsked_ > 0 && WaitForBrowser(kBrowserWindowCloseGrace, false)) return reap();
  {
    std::lock_guard lock(mutex_);
    // Through the pidfd: the signal reaches the process we started or nobody.
    if (child_.Active() && child_.Running()) {
      Log(2, Format("%s Sending SIGTERM to the browser (process %s)", {kNoClient, std::to_string(child_.Pid())}));
      child_.SignalProcess(SIGTERM);
    }
  }
  if (WaitForBrowser(kBrowserTerminateGrace, false)) return reap();
  // The child was not reaped here, so BrowserPid still reports its id.
  Log(1, Format("%s The browser (process %s) did not end and is left running", {kNoClient, std::to_string(BrowserPid())}));
}

void TBrowserThread::BrowserGone() {
  // windowLookup_ has its own mutex, separate from mutex_, because the main-thread timer locks it.
  std::lock_guard lock(windowLookup_->mutex);
  windowLookup_->browserGone = true;
}

void TBrowserThread::ApplyWindowState(const std::string& showModal, pid_t pid) {
  platform::WindowState state = platform::WindowState::Normal;
  // Later matches win. Any other value means Normal, and then no look-up is made.
  if (SameText(showModal, "MAXIMIZE")) state = platform::WindowState::Maximized;
  if (SameText(showModal, "MINIMIZE")) state = platform::WindowState::Minimized;
  if (SameText(showModal, "HIDE")) state = platform::WindowState::Hidden;
  if (state == platform::WindowState::Normal) return;
  std::string name = Trim(showModal);
  // The timer copies the shared look-up state, the log callback and the sender, never this, so it
  // can outlive this thread object.
  auto lookup = windowLookup_;
  auto log = [onLog = settings_.OnLog, sender = settings_.Sender](uint8_t level, const std::string& text) {
    if (onLog) onLog(sender, level, text);
  };
  auto deadline = std::chrono::steady_clock::now() + settings_.WindowWait;
  std::string process = std::to_string(pid);
  // Windows belong to the main thread's display; the look-up runs there until a window shows.
  auto tick = [lookup, log, deadline, state, name, process, pid]() -> bool {
    std::lock_guard lock(lookup->mutex);
    // Gone (ended, or the launch let go of it): its number may be another process's by now.
    if (lookup->browserGone) return false;
    platform::WindowStateResult result = platform::SetWindowStateOfProcess(pid, state);
    if (result.windows > 0) {
      log(2, Format("%s Window state %s asked of %s window(s) of the browser (process %s)",
                    {kNoClient, name, std::to_string(result.windows), process}));
      return false;
    }
    // Only this exact reason means the window has not appeared yet. Any other reason stops at once
    // with a log line.
    bool waiting = result.reason == "no visible window of the browser was found";
    // Returning true keeps the timer running until the deadline, which is WindowWait after the
    // start.
    if (waiting && std::chrono::steady_clock::now() < deadline) return true;
    if (waiting)
      result.reason = "no window of the browser (process " + process +
                      ") appeared in time; a browser that hands the page to a running instance, or runs in a "
                      "sandbox, shows its windows under another process";
    log(1, Format("%s The window state %s cannot be applied: %s", {kNoClient, name, result.reason}));
    return false;
  };
  // Posted so that the timer is created on the main loop, which then runs tick every
  // kBrowserWindowPoll.
  platform::EventLoop::Main().Post([tick] { platform::EventLoop::Main().AddTimer(kBrowserWindowPoll, tick); });
}

// Called from Execute and again from the destructor. The browser is detached, never signalled, and
// the shared id is cleared only when it still names this launch's child.
void TBrowserThread::LetGo() {
  BrowserGone();
  std::lock_guard lock(mutex_);
  if (!child_.Active()) return;
  pid_t pid = child_.Pid();
  // Never ended by us unless asked: a browser left running is only reaped once it ends.
  child_.Detach();
  browserProcessId_.compare_exchange_strong(pid, 0);
}

}  // namespace quorvel
