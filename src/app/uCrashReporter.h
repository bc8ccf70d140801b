#pragma once
// The program's own crash reporter. Fatal signals, uncaught exceptions, handled errors passed to
// ReportHandled and freezes of the main thread become reports in a local crash log (see
// app/uCrashReportLog.h for its format); the configuration files named by the attached-files
// query travel with every report, their secrets replaced.
//
// Reports are never sent anywhere: sending by e-mail would need the project's address, the
// user's consent and the mail relay, so it is off by design and the e-mail and SMTP options are
// only kept. No screenshot is ever taken.
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/uCrashReportLog.h"

namespace quorvel {

struct TExceptionLogSection;
namespace platform {
struct FatalError;
}

inline constexpr std::string_view kDefaultFreezeMessage = "The applications seems to be frozen.";

// The [ExceptionLog] values the reporter uses, except Start (asked through the permission query
// at every error instead).
struct TCrashReporterOptions {
  bool FreezeActivate = true;
  std::chrono::milliseconds FreezeTimeout{std::chrono::seconds(60)};
  std::string FreezeMessage{kDefaultFreezeMessage};
  bool FileOptionsAppendLogs = true;
  bool FileOptionsAttachScreenshot = true;  // kept only: no screenshot is taken
  bool FileOptionsSendEntireLog = true;     // kept only: nothing is sent
  int EmailOptions = 1;
  std::string EmailAddress;
  std::string EmailSubject;
  std::string EmailMessage;
  std::string SMTPFrom;
  int SMTPPort = 25;
  std::string SMTPHost;
  std::string SMTPUserID;
  std::string SMTPPassword;
  bool SaveLogFile = false;
  int SaveErrorsCount = 32;
  std::string SaveOutputPath;
  // Bit 0: no duplicate reports (LogOptions.NoDuplicates); bit 1: LogOptions.ReproduceText,
  // which would ask the user how the error happened - kept only, there is no dialog.
  int DuplicateMode = 0;
  // Fatal errors always end the program and handled ones never do; kept only.
  int TerminateOperation = 0;
  int TerminateCount = 3;
};

inline constexpr int kDuplicateModeNoDuplicates = 1;
inline constexpr int kDuplicateModeReproduceText = 2;

// [ExceptionLog] as read from the configuration file; Save.OutputPath still unexpanded.
TCrashReporterOptions OptionsFromIni(const TExceptionLogSection& section);

// Decides when a silent main thread deserves a freeze report: once the last heartbeat is at
// least the timeout old, and once per silence (until the next heartbeat).
class TFreezeDetector {
 public:
  using TClock = std::chrono::steady_clock;
  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  bool IsFreezeReportDue(TClock::time_point now, TClock::time_point lastBeat, uint64_t beatCount);

 private:
  std::chrono::milliseconds timeout_{0};
  bool reported_ = false;
  uint64_t reportedAtBeat_ = 0;
};

class TCrashReporter {
 public:
  using TExpandFunction = std::function<std::string(std::string_view)>;
  using TPermissionQuery = std::function<bool()>;
  using TAttachedFilesQuery = std::function<void(std::vector<std::string>&)>;

  // The program-wide reporter, the one whose handlers catch fatal errors; never destroyed, so
  // that a crash during exit still finds it.
  static TCrashReporter& Instance();

  TCrashReporter();
  ~TCrashReporter();
  TCrashReporter(const TCrashReporter&) = delete;
  TCrashReporter& operator=(const TCrashReporter&) = delete;

  // Catches fatal signals and uncaught exceptions from now on, reporting through this object.
  void InstallHandlers();
  // Takes effect for reports made afterwards. Save.OutputPath is expanded with expand (when
  // given) and "\" becomes "/".
  void ApplyOptions(const TCrashReporterOptions& options, const TExpandFunction& expand = {});
  void ApplyOptions(const TExceptionLogSection& section, const TExpandFunction& expand);
  TCrashReporterOptions Options() const;

  // Asked before every report; no query means yes.
  void SetPermissionQuery(TPermissionQuery query);
  // Fills the list with the files to attach to a report (it is handed over empty).
  void SetAttachedFilesQuery(TAttachedFilesQuery query);
  void SetProgramVersion(std::string version);

  // Records an error the caller has handled; never throws.
  void ReportHandled(const std::exception& error) noexcept;
  // While inactive nothing is reported at all. Returns the previous state.
  bool SetActive(bool active);
  bool IsActive() const { return active_.load(); }

  // The main loop calls this regularly; a freeze is a silence longer than Freeze.Timeout.
  void Heartbeat();
  // Watches the calling thread (the main thread) when Freeze.Activate is on.
  void StartFreezeWatchdog();
  void StopFreezeWatchdog();

 private:
  struct TCrashEvent {
    TCrashKind Kind = TCrashKind::HandledException;
    std::string Text;
    std::vector<void*> Stack;
    long ProcessId = 0;
    long ThreadId = 0;
    std::string StackNote;  // why the stack is missing, "" otherwise
  };

  bool MayReport() const;
  bool WriteFatal(const platform::FatalError& error);
  // Writes the report when the options keep a crash log; false when that failed.
  bool Record(TCrashEvent event);
  TCrashReport MakeReport(TCrashEvent event) const;
  std::vector<TCrashAttachment> ReadAttachments() const;
  void RefreshFallback();
  void WatchdogLoop(std::stop_token stop);
  void ReportFreeze(const std::string& message);

  mutable std::mutex mutex_;  // options_, the queries, version_
  TCrashReporterOptions options_;
  TPermissionQuery permissionQuery_;
  TAttachedFilesQuery attachedFilesQuery_;
  std::string version_;
  bool handlersInstalled_ = false;
  std::atomic<bool> active_{true};
  std::mutex storeMutex_;  // one writer of the crash log at a time within this process

  std::atomic<TFreezeDetector::TClock::rep> lastBeat_{0};
  std::atomic<uint64_t> beatCount_{0};
  std::mutex watchdogMutex_;
  std::condition_variable_any watchdogWake_;
  pthread_t watchedThread_{};
  pid_t watchedThreadId_ = 0;
  std::jthread watchdog_;
};

}  // namespace quorvel
