// The crash reporter end to end: real crashes in forked child processes, handled
// errors and freezes of the calling thread all land in the crash log with their stack and the
// attached configuration, secrets replaced; the log keeps its bounds and skips repeats.
#include "app/uCrashReporter.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/uCrashReportLog.h"
#include "config/uIniExceptionLogSection.h"
#include "platform/CrashHandler.h"

namespace quorvel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The configuration attached to every report. Secret-looking values, including the commented-out
// key, the key with a blank before '=' and the environment variable, must all come out masked,
// while SMTP.Host stays readable.
constexpr const char* kIniText =
    "[Main]\n"
    "ProjectID=demo-project\n"
    "[ExceptionLog]\n"
    "SMTP.Host=mail.example.org\n"
    "SMTP.Password=hunter2-smtp\n"
    "[WebServer]\n"
    "SSL.KeyPassword = hunter2-ssl\n"
    ";Old.Password=hunter2-commented\n"
    "[EnvVars]\n"
    "API_TOKEN=hunter2-token\n";
// How often WaitForReports rereads the log while it waits.
constexpr auto kPollInterval = 20ms;
// Upper bound for a report to appear, generous for freezes detected after FreezeTimeout.
constexpr auto kReportDeadline = 10s;

// A missing file gives an empty string: the unopened stream passes no characters on, so tests can
// read a log before it exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The "Error:" line of each report in the log, in file order.
std::vector<std::string> ErrorLines(const std::string& log) {
  // Reports without an Error line add an empty string, so the result always has one entry per
  // report, in order.
  std::vector<std::string> errors;
  for (const auto& report : SplitCrashLog(log)) {
    // 8 is the length of "\nError: ". The text ends at the next newline, so only the first line of
    // a multi-line error is kept.
    const size_t start = report.find("\nError: ");
    errors.push_back(start == std::string::npos ? "" : report.substr(start + 8, report.find('\n', start + 1) - start - 8));
  }
  return errors;
}

// Polls the crash log until it holds count reports; the calling thread stays busy here, so
// this is also where a freeze finds it.
__attribute__((noinline)) bool WaitForReports(const std::string& path, size_t count) {
  // steady_clock, so changes to the wall clock neither stretch nor cut the deadline.
  const auto deadline = std::chrono::steady_clock::now() + kReportDeadline;
  // Rereads and splits the whole log each round, and gives up with false once kReportDeadline has
  // passed. noinline keeps this frame, and its name, in a frozen thread's stack.
  while (SplitCrashLog(ReadFile(path)).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

// noinline keeps this a separate frame, so its name appears in the crash stack.
__attribute__((noinline)) void CrashInReporterTest() {
  // The volatile pointer stops the compiler from reasoning away the null store, so the write
  // really faults at address 0.
  volatile int* volatile target = nullptr;
  *target = 7;
}

// noinline keeps the throwing frame visible in the uncaught-exception stack.
__attribute__((noinline)) void ThrowFromReporterTest() { throw std::runtime_error("lost exception"); }
// A noexcept frame ends the search for a handler: nothing may catch it on the way.
__attribute__((noinline)) void ThrowThroughNoexcept() noexcept { ThrowFromReporterTest(); }

// Each test gets its own temporary folder holding the secret-laden http.ini and the path where the
// crash log will be written.
class CrashReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-reporter-XXXXXX";
    // If mkdtemp fails, the test stops here instead of writing into the unchanged pattern path.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    iniPath_ = folder_ + "/http.ini";
    logPath_ = folder_ + "/crash.log";
    std::ofstream(iniPath_) << kIniText;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // The options most tests share: freeze detection is off, so only explicit reports reach the log,
  // and the log goes to the fixture's path.
  TCrashReporterOptions LogOptions() const {
    TCrashReporterOptions options;
    options.FreezeActivate = false;
    options.SaveLogFile = true;
    options.SaveOutputPath = logPath_;
    return options;
  }
  // Options are applied first, then the attached-files query is installed. The query captures the
  // path by value and clears the list before adding it, so each report attaches exactly that one
  // file.
  void Configure(TCrashReporter& reporter, const TCrashReporterOptions& options) const {
    reporter.ApplyOptions(options);
    const std::string ini = iniPath_;
    reporter.SetAttachedFilesQuery([ini](std::vector<std::string>& files) {
      files.clear();
      files.push_back(ini);
    });
  }
  std::string Log() const { return ReadFile(logPath_); }
  // Attached lines are indented by two spaces. For SSL.KeyPassword the blank before '=' survives
  // and the value, with its leading blank, is replaced. The last check proves no secret text
  // appears anywhere.
  void ExpectRedactedIni(const std::string& report) const {
    EXPECT_THAT(report, HasSubstr("Attached file: " + iniPath_ + "\n"));
    EXPECT_THAT(report, HasSubstr("\n  SMTP.Host=mail.example.org\n"));
    EXPECT_THAT(report, HasSubstr("\n  SMTP.Password=********\n"));
    EXPECT_THAT(report, HasSubstr("\n  SSL.KeyPassword =********\n"));
    EXPECT_THAT(report, HasSubstr("\n  ;Old.Password=********\n"));
    EXPECT_THAT(report, HasSubstr("\n  API_TOKEN=********\n"));
    EXPECT_THAT(report, Not(HasSubstr("hunter2")));
  }

  std::string folder_;
  std::string iniPath_;
  std::string logPath_;
};

// Runs body in a forked child; the signal that ended it, or 0 when it exited.
int SignalThatEnded(const std::function<void()>& body) {
  // Forking lets a deliberate crash kill only the child, while the parent inspects the log that
  // was left behind.
  const pid_t child = ::fork();
  if (child == 0) {
    // A core size limit of 0 keeps the intended crashes from leaving core files behind.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // body's crash normally ends the child. If it returns instead, _exit(0) ends it without
    // running the duplicated process's exit handlers.
    body();
    ::_exit(0);
  }
  // status starts at 0, so the result is 0 unless waitpid reports a terminating signal.
  int status = 0;
  // The wait is retried when a signal interrupts it, so status is filled before it is read.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Returns the signal that ended the child. A normal exit, such as body returning, gives 0.
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// The child installs handlers and dereferences null. The expected SIGSEGV shows the process still
// dies of the original signal after the report has been written.
TEST_F(CrashReporterTest, FatalSignalLeavesAFullReportWithTheRedactedConfiguration) {
  auto crash = [this] {
    TCrashReporter reporter;
    Configure(reporter, LogOptions());
    reporter.InstallHandlers();
    CrashInReporterTest();
  };
  EXPECT_EQ(SignalThatEnded(crash), SIGSEGV);
  const std::vector<std::string> reports = SplitCrashLog(Log());
  ASSERT_EQ(reports.size(), 1u) << Log();
  EXPECT_THAT(reports[0], HasSubstr("\nKind: Fatal signal\n"));
  EXPECT_THAT(reports[0], HasSubstr("\nError: SIGSEGV (Segmentation fault: address not mapped) at address 0x0\n"));
  EXPECT_THAT(reports[0], HasSubstr("  #0  0x"));
  EXPECT_THAT(reports[0], HasSubstr("CrashInReporterTest() + 0x"));
  // The crashed process (its main thread crashed), not the copy that wrote the report.
  long process = 0;
  long thread = 0;
  const size_t line = reports[0].find("\nProcess: ");
  ASSERT_NE(line, std::string::npos);
  // Both numbers must be parsed, so 2 matches are required.
  ASSERT_EQ(std::sscanf(reports[0].c_str() + line, "\nProcess: %ld (thread %ld)", &process, &thread), 2);
  // On Linux the main thread's id equals its process id, so equal numbers show the report names
  // the crashing main thread.
  EXPECT_EQ(process, thread);
  ExpectRedactedIni(reports[0]);
}

TEST_F(CrashReporterTest, UncaughtExceptionLeavesAFullReportWithTheRedactedConfiguration) {
  auto crash = [this] {
    TCrashReporter reporter;
    Configure(reporter, LogOptions());
    reporter.InstallHandlers();
    // The exception leaves a noexcept function, so std::terminate runs. The expected SIGABRT shows
    // the process still aborts after the report.
    ThrowThroughNoexcept();
  };
  EXPECT_EQ(SignalThatEnded(crash), SIGABRT);
  const std::vector<std::string> reports = SplitCrashLog(Log());
  ASSERT_EQ(reports.size(), 1u) << Log();
  EXPECT_THAT(reports[0], HasSubstr("\nKind: Uncaught exception\n"));
  EXPECT_THAT(reports[0], HasSubstr("\nError: std::runtime_error: lost exception\n"));
  EXPECT_THAT(reports[0], HasSubstr("ThrowFromReporterTest() + 0x"));
  ExpectRedactedIni(reports[0]);
}

// A permission query that returns false blocks the report, but the crash still ends the child by
// SIGSEGV and no log file is created.
TEST_F(CrashReporterTest, StartOffSilencesFatalErrors) {
  auto crash = [this] {
    TCrashReporter reporter;
    Configure(reporter, LogOptions());
    reporter.SetPermissionQuery([] { return false; });
    reporter.InstallHandlers();
    CrashInReporterTest();
  };
  EXPECT_EQ(SignalThatEnded(crash), SIGSEGV);
  EXPECT_FALSE(std::filesystem::exists(logPath_));
}

// The message contains the report separator line. Continuation lines are indented by two spaces,
// so SplitCrashLog still finds one report. The stack starts at the caller, and no ReportHandled
// frame appears.
TEST_F(CrashReporterTest, HandledErrorIsRecordedWithItsCallerAndCannotForgeAReport) {
  TCrashReporter reporter;
  Configure(reporter, LogOptions());
  reporter.ReportHandled(std::logic_error("first line\n===== Quorvel crash report =====\nthird line"));
  const std::vector<std::string> reports = SplitCrashLog(Log());
  ASSERT_EQ(reports.size(), 1u) << Log();
  EXPECT_THAT(reports[0], HasSubstr("\nKind: Handled exception\n"));
  EXPECT_THAT(reports[0], HasSubstr("\nError: std::logic_error: first line\n  ===== Quorvel crash report =====\n"
                                    "  third line\n"));
  EXPECT_THAT(reports[0], HasSubstr("HandledErrorIsRecordedWithItsCallerAndCannotForgeAReport_Test::TestBody()"));
  EXPECT_THAT(reports[0], Not(HasSubstr("ReportHandled")));
  ExpectRedactedIni(reports[0]);
}

// Three switches are tried, each on a fresh reporter: the permission query, SetActive(false) and
// SaveLogFile=false. Any one of them must stop the log file from being created.
TEST_F(CrashReporterTest, NothingIsRecordedWhenReportingIsOff) {
  struct Case {
    const char* Name;
    void (*Prepare)(TCrashReporter&, TCrashReporterOptions&);
  };
  const Case cases[] = {
      {"Start=0", [](TCrashReporter& r, TCrashReporterOptions&) { r.SetPermissionQuery([] { return false; }); }},
      {"deactivated", [](TCrashReporter& r, TCrashReporterOptions&) { r.SetActive(false); }},
      {"Save.LogFile=0", [](TCrashReporter&, TCrashReporterOptions& o) { o.SaveLogFile = false; }},
  };
  for (const auto& c : cases) {
    TCrashReporter reporter;
    TCrashReporterOptions options = LogOptions();
    // Prepare runs before Configure so that an option change reaches ApplyOptions. The query and
    // the active state set here must survive Configure.
    c.Prepare(reporter, options);
    Configure(reporter, options);
    reporter.ReportHandled(std::runtime_error("not wanted"));
    EXPECT_FALSE(std::filesystem::exists(logPath_)) << c.Name;
  }
}

// SetActive returns the earlier state: true the first time, and false when that state is restored.
// Only the report made after restoring reaches the log.
TEST_F(CrashReporterTest, SetActiveReturnsThePreviousStateForTheCallerToRestore) {
  TCrashReporter reporter;
  Configure(reporter, LogOptions());
  const bool previous = reporter.SetActive(false);
  EXPECT_TRUE(previous);
  reporter.ReportHandled(std::runtime_error("while an installer runs"));
  EXPECT_FALSE(reporter.SetActive(previous));
  reporter.ReportHandled(std::runtime_error("after it"));
  EXPECT_THAT(ErrorLines(Log()), ElementsAre("std::runtime_error: after it"));
}

// Every error comes from the same line, so equal messages have equal stacks.
void ReportAll(TCrashReporter& reporter, const std::vector<std::string>& messages) {
  // Every report is raised from this one line, so reports that differ only in message have equal
  // stacks, and equal messages look like duplicates.
  for (const auto& message : messages) reporter.ReportHandled(std::runtime_error(message));
}

// Each case starts with no log file. With three kept, e1 to e5 leave e3 to e5. With duplicates
// skipped, a, a, b, a leaves a and b. Without append, each report replaces the file. A count of 0
// still keeps one report.
TEST_F(CrashReporterTest, CrashLogKeepsTheNewestReportsWithinItsBounds) {
  struct Case {
    const char* Name;
    bool AppendLogs;
    int ErrorsCount;
    bool NoDuplicates;
    std::vector<std::string> Messages;
    std::vector<std::string> Kept;
  };
  const Case cases[] = {
      {"rotation", true, 3, false, {"e1", "e2", "e3", "e4", "e5"}, {"e3", "e4", "e5"}},
      {"no duplicates", true, 32, true, {"a", "a", "b", "a"}, {"a", "b"}},
      {"duplicates allowed", true, 32, false, {"a", "a"}, {"a", "a"}},
      {"replace instead of append", false, 32, false, {"old", "new"}, {"new"}},
      {"count below one keeps the newest", true, 0, false, {"x", "y"}, {"y"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(logPath_);
    TCrashReporter reporter;
    TCrashReporterOptions options = LogOptions();
    options.FileOptionsAppendLogs = c.AppendLogs;
    options.SaveErrorsCount = c.ErrorsCount;
    // 0 turns duplicate filtering off.
    options.DuplicateMode = c.NoDuplicates ? kDuplicateModeNoDuplicates : 0;
    Configure(reporter, options);
    ReportAll(reporter, c.Messages);
    std::vector<std::string> expected;
    for (const auto& kept : c.Kept) expected.push_back("std::runtime_error: " + kept);
    EXPECT_EQ(ErrorLines(Log()), expected) << c.Name;
  }
}

// Text before the first report is preamble. It survives rotation down to one report.
TEST_F(CrashReporterTest, RotationKeepsTextThatIsNotAReport) {
  std::ofstream(logPath_) << "written by someone else\n";
  TCrashReporter reporter;
  TCrashReporterOptions options = LogOptions();
  options.SaveErrorsCount = 1;
  Configure(reporter, options);
  ReportAll(reporter, {"first", "second"});
  std::string preamble;
  SplitCrashLog(Log(), &preamble);
  EXPECT_EQ(preamble, "written by someone else\n");
  EXPECT_THAT(ErrorLines(Log()), ElementsAre("std::runtime_error: second"));
  // Masking with perms::all leaves only the permission bits. The rewritten log must be readable
  // and writable by its owner alone.
  EXPECT_EQ(std::filesystem::status(logPath_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The expander supplies the folder. The backslashes in the configured path must come back as
// forward slashes, and the reports folder that does not yet exist is created by the first report.
TEST_F(CrashReporterTest, OutputPathIsExpandedAndTakesForwardSlashes) {
  TCrashReporter reporter;
  TCrashReporterOptions options = LogOptions();
  options.SaveOutputPath = "##TEMP##\\reports\\crash.log";
  const std::string folder = folder_;
  reporter.ApplyOptions(options, [folder](std::string_view text) {
    std::string expanded(text);
    // Replaces the first "##TEMP##" (8 characters) with the scratch folder.
    return expanded.replace(expanded.find("##TEMP##"), 8, folder);
  });
  EXPECT_EQ(reporter.Options().SaveOutputPath, folder_ + "/reports/crash.log");
  reporter.ReportHandled(std::runtime_error("in a new folder"));
  EXPECT_EQ(SplitCrashLog(ReadFile(folder_ + "/reports/crash.log")).size(), 1u);
}

// The test thread sends no heartbeat while it polls in WaitForReports, so with a 200 ms timeout it
// counts as frozen. The heartbeat between the waits starts a new silence, which must yield a
// second report.
TEST_F(CrashReporterTest, FreezeIsReportedWithTheStackOfTheSilentThread) {
  TCrashReporter reporter;
  TCrashReporterOptions options = LogOptions();
  options.FreezeActivate = true;
  options.FreezeTimeout = 200ms;
  options.FreezeMessage = "Main loop stuck.";
  Configure(reporter, options);
  reporter.StartFreezeWatchdog();
  const bool first = WaitForReports(logPath_, 1);
  reporter.Heartbeat();  // a new silence starts: it deserves its own report
  const bool second = first && WaitForReports(logPath_, 2);
  // The watchdog is stopped before any assertion can return early.
  reporter.StopFreezeWatchdog();
  ASSERT_TRUE(first && second) << Log();
  for (const auto& report : SplitCrashLog(Log())) {
    EXPECT_THAT(report, HasSubstr("\nKind: Freeze\n"));
    EXPECT_THAT(report, HasSubstr("\nError: Main loop stuck.\n"));
    EXPECT_THAT(report, HasSubstr("WaitForReports("));
    ExpectRedactedIni(report);
  }
}

TEST_F(CrashReporterTest, FreezeOfAThreadThatCannotAnswerIsReportedWithoutStack) {
  // Blocking the stack-request signal in this thread means the frozen thread cannot answer. The
  // report must then use the default message and say that no stack is available.
  sigset_t stackRequest;
  ::sigemptyset(&stackRequest);
  ::sigaddset(&stackRequest, platform::StackRequestSignal());
  ::pthread_sigmask(SIG_BLOCK, &stackRequest, nullptr);
  TCrashReporter reporter;
  TCrashReporterOptions options = LogOptions();
  options.FreezeActivate = true;
  options.FreezeTimeout = 100ms;
  Configure(reporter, options);
  reporter.StartFreezeWatchdog();
  const bool reported = WaitForReports(logPath_, 1);
  reporter.StopFreezeWatchdog();
  ::pthread_sigmask(SIG_UNBLOCK, &stackRequest, nullptr);
  ASSERT_TRUE(reported);
  // The default freeze message, compared character for character with what the reporter writes.
  EXPECT_THAT(Log(), HasSubstr("\nError: The applications seems to be frozen.\n"));
  EXPECT_THAT(Log(), HasSubstr("\nStack:\n  The main thread did not answer; its stack is not available.\n"));
}

// The detector is fed explicit times, with no clock or thread. A report is due when the silence
// reaches 1000 ms (999 is too early). It is due only once per silence, and due again when the beat
// count has risen and 1000 ms passed since 5050 ms.
TEST(FreezeDetectorTest, ReportsOncePerSilence) {
  using TClock = TFreezeDetector::TClock;
  const TClock::time_point t0{};
  TFreezeDetector detector;
  detector.SetTimeout(1000ms);
  struct Step {
    std::chrono::milliseconds Now;
    std::chrono::milliseconds LastBeat;
    uint64_t Beats;
    bool Due;
  };
  const Step steps[] = {
      {999ms, 0ms, 1, false},    // not yet silent long enough
      {1000ms, 0ms, 1, true},    // frozen
      {5000ms, 0ms, 1, false},   // still the same silence
      {5100ms, 5050ms, 2, false},  // alive again
      {6050ms, 5050ms, 2, true},   // a new silence
  };
  // The streamed Now count identifies the failing step.
  for (const auto& step : steps)
    EXPECT_EQ(detector.IsFreezeReportDue(t0 + step.Now, t0 + step.LastBeat, step.Beats), step.Due) << step.Now.count();
}

// The ini section's fields map onto the reporter's options: the timeout in seconds becomes 7s, and
// the two log-option flags combine into one bit mask.
TEST(CrashReporterOptionsTest, IniSectionBecomesReporterOptions) {
  TExceptionLogSection section;
  section.FreezeTimeout = 7;
  section.FreezeMessage = "stuck";
  section.SaveLogFile = true;
  section.SaveErrorsCount = 5;
  section.LogOptionsNoDuplicates = true;
  section.LogOptionsReproduceText = true;
  section.TerminateShowButton = true;
  section.TerminateOperation = 0;
  section.SMTPPassword = "kept in memory only";
  const TCrashReporterOptions options = OptionsFromIni(section);
  EXPECT_EQ(options.FreezeTimeout, 7s);
  EXPECT_EQ(options.FreezeMessage, "stuck");
  EXPECT_TRUE(options.SaveLogFile);
  EXPECT_EQ(options.SaveErrorsCount, 5);
  // No path was set, so the default keeps its placeholder and backslash; ApplyOptions expands and
  // converts it later.
  EXPECT_EQ(options.SaveOutputPath, "##TEMP##\\quorvel.log");
  EXPECT_EQ(options.DuplicateMode, kDuplicateModeNoDuplicates | kDuplicateModeReproduceText);
  EXPECT_EQ(options.TerminateOperation, 0);  // Operation decides, not ShowButton
  EXPECT_EQ(options.SMTPPassword, "kept in memory only");
}

// Keys that name a secret, in either case, with a dotted prefix or after ';', have their whole
// value masked, even an empty one or one containing '='. Other keys, a secret word inside a value,
// a section header and a line without '=' come out unchanged.
TEST(CrashRedactionTest, SecretValuesAreReplacedAndEverythingElseKept) {
  struct Case {
    const char* Line;
    const char* Expected;
  };
  const Case cases[] = {
      {"SMTP.Password=abc", "SMTP.Password=********"},
      {"SSL.KeyPassword = abc", "SSL.KeyPassword =********"},
      {"MYSQL_PWD=abc", "MYSQL_PWD=********"},
      {"passwd=abc", "passwd=********"},
      {"ClientSecret=abc", "ClientSecret=********"},
      {"Passphrase=abc=def", "Passphrase=********"},
      {"ApiKey=abc", "ApiKey=********"},
      {"AUTH.TOKEN=abc", "AUTH.TOKEN=********"},
      {"; SMTP.Password=abc", "; SMTP.Password=********"},
      {"SMTP.Password=", "SMTP.Password=********"},
      {"SMTP.UserID=admin", "SMTP.UserID=admin"},
      {"SMTP.Port=25", "SMTP.Port=25"},
      {"Message=the password is in the manual", "Message=the password is in the manual"},
      {"[Password]", "[Password]"},
      {"a line without a key", "a line without a key"},
  };
  // Each result gains a trailing "\n".
  for (const auto& c : cases) EXPECT_EQ(RedactSecrets(c.Line), std::string(c.Expected) + "\n") << c.Line;
  // CRLF endings become LF, and each line is judged on its own.
  EXPECT_EQ(RedactSecrets("A=1\r\nPassword=x\r\n"), "A=1\nPassword=********\n");
}

}  // namespace
}  // namespace quorvel
