/*
 * Records fatal errors, handled exceptions and freezes into the crash log. Fatal errors come
 * through the platform crash handlers into WriteFatal, handled exceptions come through
 * ReportHandled, and freezes come from a watchdog thread that compares the event loop's heartbeat
 * with the configured timeout. Each of these paths asks MayReport first; Record then builds the
 * report, its fingerprint and the log policy and stores them. Options, version and queries sit
 * behind mutex_, and once InstallHandlers has run, each change rebuilds the header and trailer the
 * signal handler writes on its own.
 */
#include "app/uCrashReporter.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <typeinfo>

#include "platform/CrashHandler.h"
#include "platform/Paths.h"
#include "platform/StackTrace.h"

namespace quorvel {
namespace {

#ifdef QUORVEL_VERSION
constexpr const char* kProgramVersion = QUORVEL_VERSION;
#else
constexpr const char* kProgramVersion = "unknown";
#endif

// How long the watched thread may take to answer a stack request before the freeze report is
// written without its stack.
constexpr std::chrono::milliseconds kStackRequestTimeout{1000};
// Each timeout is checked about four times, at intervals between 10 ms and 1 s: a 2000 ms timeout
// gives 500 ms, and 20 ms would give 5 ms, raised to 10 ms.
constexpr int kFreezeChecksPerTimeout = 4;
constexpr std::chrono::milliseconds kMinFreezeCheckInterval{10};
constexpr std::chrono::milliseconds kMaxFreezeCheckInterval{1000};
constexpr const char* kNoMainStackNote = "The main thread did not answer; its stack is not available.";

std::string LocalTimeText(std::chrono::system_clock::time_point instant) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64];
  // strftime returns 0 when the text does not fit, which leaves an empty time.
  const size_t length = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S %z", &local);
  return std::string(text, length);
}

TCrashKind KindOf(const platform::FatalError& error) {
  // Anything but an uncaught exception is reported as a signal.
  return error.Kind == platform::CrashKind::UncaughtException ? TCrashKind::UncaughtException
                                                              : TCrashKind::FatalSignal;
}

}  // namespace

bool TFreezeDetector::IsFreezeReportDue(TClock::time_point now, TClock::time_point lastBeat, uint64_t beatCount) {
  // A zero or negative timeout turns detection off; otherwise the last heartbeat must be at least
  // one timeout old.
  if (timeout_ <= std::chrono::milliseconds::zero() || now - lastBeat < timeout_) return false;
  // There is one report per freeze: a new report needs a heartbeat after the reported one.
  // Example: while the count stays at 40, only one report is made; after beat 41, a later silence
  // can be reported again.
  if (reported_ && reportedAtBeat_ == beatCount) return false;
  reported_ = true;
  reportedAtBeat_ = beatCount;
  return true;
}

TCrashReporter& TCrashReporter::Instance() {
  // The instance is never deleted, so static destruction at exit never tears it down under the
  // handlers.
  static auto* instance = new TCrashReporter();
  return *instance;
}

TCrashReporter::TCrashReporter() : version_(kProgramVersion) {}

TCrashReporter::~TCrashReporter() { StopFreezeWatchdog(); }

void TCrashReporter::InstallHandlers() {
  // The handlers ask MayReport before writing and hand fatal errors to WriteFatal.
  platform::InstallCrashHandlers({[this] { return MayReport(); },
                                  [this](const platform::FatalError& error) { return WriteFatal(error); }});
  {
    std::lock_guard lock(mutex_);
    // This is set before RefreshFallback runs, because RefreshFallback does nothing until it is
    // true.
    handlersInstalled_ = true;
  }
  RefreshFallback();
}

void TCrashReporter::ApplyOptions(const TCrashReporterOptions& options, const TExpandFunction& expand) {
  TCrashReporterOptions applied = options;
  // The output path is expanded with the caller's variables and made native before any report
  // reads it.
  if (expand) applied.SaveOutputPath = expand(applied.SaveOutputPath);
  applied.SaveOutputPath = platform::ToNativePath(applied.SaveOutputPath);
  {
    std::lock_guard lock(mutex_);
    options_ = std::move(applied);
  }
  RefreshFallback();
}

TCrashReporterOptions TCrashReporter::Options() const {
  std::lock_guard lock(mutex_);
  return options_;
}

void TCrashReporter::SetPermissionQuery(TPermissionQuery query) {
  std::lock_guard lock(mutex_);
  permissionQuery_ = std::move(query);
}

void TCrashReporter::SetAttachedFilesQuery(TAttachedFilesQuery query) {
  {
    std::lock_guard lock(mutex_);
    attachedFilesQuery_ = std::move(query);
  }
  RefreshFallback();
}

void TCrashReporter::SetProgramVersion(std::string version) {
  {
    std::lock_guard lock(mutex_);
    version_ = std::move(version);
  }
  RefreshFallback();
}

// Returns the previous state.
bool TCrashReporter::SetActive(bool active) { return active_.exchange(active); }

bool TCrashReporter::MayReport() const {
  if (!active_.load()) return false;
  TPermissionQuery query;
  {
    std::lock_guard lock(mutex_);
    query = permissionQuery_;
  }
  // The query is copied out and called without the lock held; when no query is set, reporting is
  // permitted.
  return !query || query();
}

void TCrashReporter::ReportHandled(const std::exception& error) noexcept {
  try {
    if (!MayReport()) return;
    // The type name is demangled, so the report shows the exception's class.
    Record({TCrashKind::HandledException, platform::Demangle(typeid(error).name()) + ": " + error.what(),
            platform::CaptureStack(1), ::getpid(), ::gettid(), {}});
  } catch (...) {
    // The caller goes on with its own answer; a failed report must not disturb it.
  }
}

bool TCrashReporter::WriteFatal(const platform::FatalError& error) {
  return Record({KindOf(error), error.Text, error.Stack, error.ProcessId, error.ThreadId, {}});
}

std::vector<TCrashAttachment> TCrashReporter::ReadAttachments() const {
  TAttachedFilesQuery query;
  {
    std::lock_guard lock(mutex_);
    query = attachedFilesQuery_;
  }
  std::vector<std::string> files;
  if (query) query(files);
  std::vector<TCrashAttachment> attachments;
  for (const auto& file : files) attachments.push_back(ReadCrashAttachment(file));
  return attachments;
}

TCrashReport TCrashReporter::MakeReport(TCrashEvent event) const {
  TCrashReport report;
  {
    std::lock_guard lock(mutex_);
    report.Version = version_;
  }
  report.Program = platform::ProgramPath();
  report.Kind = event.Kind;
  report.Time = LocalTimeText(std::chrono::system_clock::now());
  report.ProcessId = event.ProcessId;
  report.ThreadId = event.ThreadId;
  report.Text = std::move(event.Text);
  report.StackNote = std::move(event.StackNote);
  // Signals stop a thread at an instruction; the other stacks are taken by calls.
  const bool interrupted = event.Kind == TCrashKind::FatalSignal || event.Kind == TCrashKind::Freeze;
  const auto origin = interrupted ? platform::StackOrigin::Interrupted : platform::StackOrigin::Calls;
  for (const auto& frame : platform::SymbolizeStack(event.Stack, origin))
    report.Stack.push_back({frame.Address, platform::FormatStackFrame(frame)});
  // Attachments are read again for every report, so the report carries the files' current
  // contents.
  report.Attachments = ReadAttachments();
  return report;
}

bool TCrashReporter::Record(TCrashEvent event) {
  const TCrashReporterOptions options = Options();
  // Saving switched off, or no output path, counts as success.
  if (!options.SaveLogFile || options.SaveOutputPath.empty()) return true;
  const TCrashReport report = MakeReport(std::move(event));
  const std::string fingerprint = CrashFingerprint(report);
  const TCrashLogPolicy policy{options.FileOptionsAppendLogs, options.SaveErrorsCount,
                               (options.DuplicateMode & kDuplicateModeNoDuplicates) != 0};
  // storeMutex_ keeps this process's writers apart; the file lock inside StoreCrashReport covers
  // other copies of the program.
  std::lock_guard lock(storeMutex_);
  return StoreCrashReport(options.SaveOutputPath, FormatCrashReport(report, fingerprint), fingerprint, policy) !=
         TCrashStoreResult::Failed;
}

// The signal handler's own minimal report needs every text ready before the crash.
void TCrashReporter::RefreshFallback() {
  bool installed = false;
  {
    std::lock_guard lock(mutex_);
    installed = handlersInstalled_;
  }
  if (!installed) return;
  const TCrashReporterOptions options = Options();
  platform::CrashFallback fallback;
  if (options.SaveLogFile) {
    // A report without an event, used only for its header and trailer: program, version, kind and
    // the attached files as they are now.
    const TCrashReport report = MakeReport({TCrashKind::FatalSignal, {}, {}, 0, 0, {}});
    fallback.Path = options.SaveOutputPath;
    fallback.Header = FormatCrashReportHeader(report);
    fallback.Trailer = FormatCrashReportTrailer(report);
  }
  // With saving off, an empty fallback replaces the previous one.
  platform::SetCrashFallback(std::move(fallback));
}

void TCrashReporter::Heartbeat() {
  // The time is stored before the count, and the count is stored with release, so a watchdog that
  // acquires the count also sees a time at least that new.
  lastBeat_.store(TFreezeDetector::TClock::now().time_since_epoch().count(), std::memory_order_relaxed);
  beatCount_.fetch_add(1, std::memory_order_release);
}

void TCrashReporter::StartFreezeWatchdog() {
  const TCrashReporterOptions options = Options();
  // When freeze detection is off or the timeout is not positive, no thread is started.
  if (!options.FreezeActivate || options.FreezeTimeout <= std::chrono::milliseconds::zero()) return;
  std::lock_guard lock(watchdogMutex_);
  // A second start while a watchdog runs does nothing.
  if (watchdog_.joinable()) return;
  // The calling thread becomes the one whose stack a freeze report captures.
  watchedThread_ = ::pthread_self();
  watchedThreadId_ = ::gettid();
  // A first heartbeat makes the timeout count from now, not from an older beat.
  Heartbeat();
  watchdog_ = std::jthread([this](std::stop_token stop) { WatchdogLoop(std::move(stop)); });
}

void TCrashReporter::StopFreezeWatchdog() {
  std::jthread watchdog;
  {
    std::lock_guard lock(watchdogMutex_);
    // The thread is moved out under the lock and joined without it, because WatchdogLoop must take
    // watchdogMutex_ again to leave its wait.
    watchdog = std::move(watchdog_);
  }
  if (!watchdog.joinable()) return;
  watchdog.request_stop();
  watchdog.join();
}

void TCrashReporter::WatchdogLoop(std::stop_token stop) {
  using TClock = TFreezeDetector::TClock;
  TFreezeDetector detector;
  std::unique_lock lock(watchdogMutex_);
  while (!stop.stop_requested()) {
    // Options are read every round, so a changed timeout applies from the next check.
    const TCrashReporterOptions options = Options();
    detector.SetTimeout(options.FreezeTimeout);
    const auto interval = std::clamp(options.FreezeTimeout / kFreezeChecksPerTimeout, kMinFreezeCheckInterval,
                                     kMaxFreezeCheckInterval);
    // The predicate is never true, so the wait ends only when the interval passes or a stop is
    // requested.
    watchdogWake_.wait_for(lock, stop, interval, [] { return false; });
    if (stop.stop_requested()) break;
    // Turning FreezeActivate off leaves the thread running idle rather than ending it.
    if (!options.FreezeActivate) continue;
    // The count first: a heartbeat stores its time before it counts itself.
    const uint64_t beats = beatCount_.load(std::memory_order_acquire);
    const TClock::time_point lastBeat{TClock::duration{lastBeat_.load(std::memory_order_relaxed)}};
    if (!detector.IsFreezeReportDue(TClock::now(), lastBeat, beats)) continue;
    // The lock is released while reporting, because the stack request alone can take up to
    // kStackRequestTimeout and StopFreezeWatchdog must not wait for it.
    lock.unlock();
    ReportFreeze(options.FreezeMessage);
    lock.lock();
  }
}

void TCrashReporter::ReportFreeze(const std::string& message) {
  if (!MayReport()) return;
  std::vector<void*> stack;
  // If the watched thread does not answer within kStackRequestTimeout, the report is written with
  // kNoMainStackNote instead of frames.
  const bool answered = platform::CaptureThreadStack(watchedThread_, kStackRequestTimeout, stack);
  Record({TCrashKind::Freeze, message, std::move(stack), ::getpid(), watchedThreadId_,
          answered ? std::string() : kNoMainStackNote});
}

}  // namespace quorvel
