// Starts the real program in throw-away project folders and watches what it leaves behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "../services/desktop/DesktopTestSupport.h"
#include "ProjectFolderFixture.h"
#include "platform/SingleInstance.h"

namespace quorvel::testing {
namespace {

// Each of these names appears twice in the expected PID file, once after "QUORVEL_" and once after
// "PRODUCT_", always with an empty value and a CRLF ending.
constexpr const char* kPidNames[] = {
    "HOSTNAME",        "MYSQL_PORT",        "FIREBIRD_PORT",     "POSTGRESQL_PORT",  "SMTPSERVER_PORT",
    "ASPNETSERVER_PORT", "WEBSERVER_PORT",  "TOMCAT_PORT",       "HSQLDB_PORT",      "ZOPE_HTTP_PORT",
    "ZOPE_FTP_PORT",   "SSLWEBSERVER_PORT", "RAILO_PORT",        "ORACLEXE_TNS_PORT", "ORACLEXE_MTS_PORT",
    "ORACLEXE_HTTP_PORT"};

// Builds an INI with CRLF line ends and backslash paths under ##QUORVEL_PATH##. The tests then
// look for the PID file at <project folder>/run/quorvel.pid and the log at <project
// folder>/logs/quorvel.log. Any extra text is appended after the [WebServer] keys, so bare keys in
// it belong to that section.
std::string IniWith(const std::string& projectId, const std::string& extra = "") {
  return "[Main]\r\nProjectID=" + projectId + "\r\nPIDFile=##QUORVEL_PATH##\\run\\quorvel.pid\r\n" +
         "[WebServer]\r\nLogLevel=2\r\nLogPath=##QUORVEL_PATH##\\logs\\quorvel.log\r\n" + extra;
}

// A stand-in browser that notes each page it is asked to open and hands it off at once.
std::string FakeBrowser(const ProjectFolder& project, const std::string& switches) {
  // The script writes beside itself, so each project's launches land in that project's own
  // browser.log.
  fs::path script = project.Folder() / "browser.sh";
  // Each launch appends exactly one line (its arguments), which is what BrowserLaunches counts.
  WriteFile(script, "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/browser.log\"\n");
  // Replaces the mode with owner read, write and execute, so the program can run the script.
  fs::permissions(script, fs::perms::owner_all);
  return "[Browser]\r\nPath=" + script.string() + "\r\nUrl=http://home.invalid/\r\n" + switches;
}

// Counts newlines, one per launch; a browser.log that does not exist yet reads as empty and counts
// 0.
size_t BrowserLaunches(const ProjectFolder& project) {
  std::string log = ReadFile(project.Folder() / "browser.log");
  return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
}

// The search restarts one character after each match, so overlapping matches count: "aa" in "aaa"
// gives 2.
size_t CountOccurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// gtest makes a fresh fixture per test, so each test gets its own TestHome, and the TestHome
// destructor removes it at the end.
class StartupTest : public ::testing::Test {
 protected:
  // Browsers are started only where they can show a window.
  bool WithDisplay() {
    // An empty display name leaves DISPLAY unset in the started copies, and the caller then skips
    // its test.
    std::string display = PrivateDisplay();
    home.UseDisplay(display);
    return !display.empty();
  }
  TestHome home;
};

// With no http.ini, the PID file is expected in the home's tmp folder, the one that TMPDIR names.
TEST_F(StartupTest, WithoutConfigurationRunsOnDefaultsAndWritesTheExactPidFile) {
  ProjectFolder project(home, "plain");
  ProgramRun run = project.Start();
  fs::path pidFile = home.Temp() / "quorvel.pid";
  // The file must also be non-empty, since it may exist before its text is written.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; })) << "no PID file";

  std::string expected;
  // Builds 32 lines: all 16 QUORVEL_ names first, then all 16 PRODUCT_ names, e.g.
  // "QUORVEL_HOSTNAME=\r\n".
  for (const char* prefix : {"QUORVEL_", "PRODUCT_"})
    for (const char* name : kPidNames) expected += std::string(prefix) + name + "=\r\n";
  EXPECT_EQ(ReadFile(pidFile), expected);

  // A second copy started with -q ends, and the first copy ends too; both exit with 0 and the PID
  // file is removed.
  ProgramRun quit = project.Start({"-q"});
  EXPECT_EQ(quit.Wait(), 0);
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_FALSE(fs::exists(pidFile));
}

// Each signal gets its own folder and project ID, so the two runs never share a PID file or a log.
TEST_F(StartupTest, TerminationSignalsStopCleanlyAndLogTheStop) {
  for (int signal : {SIGINT, SIGTERM}) {
    ProjectFolder project(home, "signal" + std::to_string(signal));
    project.WriteIni(IniWith("signals-" + std::to_string(signal)));
    ProgramRun run = project.Start();
    fs::path pidFile = project.Folder() / "run/quorvel.pid";
    ASSERT_TRUE(WaitFor([&] { return fs::exists(pidFile); }));
    run.Signal(signal);
    EXPECT_EQ(run.Wait(), 0) << "signal " << signal;
    EXPECT_FALSE(fs::exists(pidFile));
    std::string log = ReadFile(project.Folder() / "logs/quorvel.log");
    // Exactly one start line and one stop line, so a single stop path runs even if both signals
    // arrive through it.
    EXPECT_EQ(CountOccurrences(log, "0.0.0.0 Starting Quorvel services\r\n"), 1u);
    EXPECT_EQ(CountOccurrences(log, "0.0.0.0 Stopping Quorvel services\r\n"), 1u);
    EXPECT_EQ(CountOccurrences(log, "0.0.0.0 Stopping TMySQLService service.\r\n"), 1u);
    // The number of lines ending in " service." must be exactly 39; the whole log is printed on
    // failure.
    EXPECT_EQ(CountOccurrences(log, " service.\r\n"), 39u) << log;
  }
}

TEST_F(StartupTest, SecondStartOfTheSameProjectExitsAndAsksTheFirstForItsHomePage) {
  struct Case {
    std::string switches;
    // Total launches expected after both starts.
    size_t launches;  // at start, then for the second start
  };
  if (!WithDisplay()) GTEST_SKIP() << "no X server";
  // With no switch, neither start opens a page (0). With OpenUrl=1, the first start opens one and
  // the second start asks the first for one (2). With AlwaysOpenUrlOnSecondInstance=1, only the
  // second start does (1).
  const Case cases[] = {{"", 0}, {"OpenUrl=1\r\n", 2}, {"AlwaysOpenUrlOnSecondInstance=1\r\n", 1}};
  int index = 0;
  for (const auto& test : cases) {
    ProjectFolder project(home, "second" + std::to_string(index));
    project.WriteIni(IniWith("second-" + std::to_string(index++), FakeBrowser(project, test.switches)));
    ProgramRun first = project.Start();
    fs::path pidFile = project.Folder() / "run/quorvel.pid";
    ASSERT_TRUE(WaitFor([&] { return fs::exists(pidFile); }));
    // Kept to prove the second start leaves the first copy's PID file untouched.
    std::string pidBefore = ReadFile(pidFile);

    ProgramRun second = project.Start();
    EXPECT_EQ(second.Wait(), 0);
    // Ended polls with WNOHANG, so this does not block on a running first copy.
    EXPECT_FALSE(first.Ended()) << "the first copy must keep running";
    EXPECT_EQ(ReadFile(pidFile), pidBefore);

    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 0);
    std::string log = ReadFile(project.Folder() / "logs/quorvel.log");
    // Exactly one "Starting" line means the second copy never created services of its own.
    EXPECT_EQ(CountOccurrences(log, "Starting Quorvel services"), 1u) << "the second copy created services";
    // Waits up to 3 s for a launch that can come late. The exact check after it then also catches
    // any extra launches.
    EXPECT_TRUE(WaitFor([&] { return BrowserLaunches(project) >= test.launches; }, std::chrono::seconds(3)));
    EXPECT_EQ(BrowserLaunches(project), test.launches) << test.switches;
  }
}

// Both projects share one home and its runtime folder, so each copy can see the other.
TEST_F(StartupTest, AnotherProjectsSecondStartIsIgnoredAndQuitStopsEveryCopy) {
  if (!WithDisplay()) GTEST_SKIP() << "no X server";
  ProjectFolder alpha(home, "alpha"), beta(home, "beta");
  alpha.WriteIni(IniWith("alpha", FakeBrowser(alpha, "OpenUrl=1\r\n")));
  beta.WriteIni(IniWith("beta", FakeBrowser(beta, "OpenUrl=1\r\n")));
  ProgramRun runAlpha = alpha.Start(), runBeta = beta.Start();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(alpha.Folder() / "run/quorvel.pid"); }));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(beta.Folder() / "run/quorvel.pid"); }));

  ProgramRun secondBeta = beta.Start();
  EXPECT_EQ(secondBeta.Wait(), 0);
  // The second start of beta asks beta's first copy for a page, giving beta two launches.
  EXPECT_TRUE(WaitFor([&] { return BrowserLaunches(beta) >= 2; }, std::chrono::seconds(3)));

  // A -q from alpha's folder must end beta's copy as well.
  ProgramRun quit = alpha.Start({"-q"});
  EXPECT_EQ(quit.Wait(), 0);
  EXPECT_EQ(runAlpha.Wait(), 0);
  EXPECT_EQ(runBeta.Wait(), 0);
  EXPECT_FALSE(fs::exists(alpha.Folder() / "run/quorvel.pid"));
  EXPECT_FALSE(fs::exists(beta.Folder() / "run/quorvel.pid"));
  EXPECT_EQ(BrowserLaunches(alpha), 1u) << "only its own start opened alpha's home page";
  EXPECT_EQ(BrowserLaunches(beta), 2u);
}

TEST_F(StartupTest, AKilledCopyDoesNotKeepTheNextStartOut) {
  ProjectFolder project(home, "killed");
  project.WriteIni(IniWith("killed"));
  fs::path pidFile = project.Folder() / "run/quorvel.pid";
  {
    ProgramRun victim = project.Start();
    ASSERT_TRUE(WaitFor([&] { return fs::exists(pidFile); }));
    victim.Signal(SIGKILL);
    victim.Wait();
  }
  ASSERT_TRUE(fs::exists(pidFile)) << "a killed copy cannot remove its PID file";
  // Removing the stale file means the next start is judged only on what else the killed copy left
  // behind.
  fs::remove(pidFile);
  ProgramRun next = project.Start();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(pidFile); })) << "the next start was refused";
  next.Signal(SIGTERM);
  EXPECT_EQ(next.Wait(), 0);
}

TEST_F(StartupTest, EmptyPidFileSettingWritesNone) {
  ProjectFolder project(home, "nopid");
  // An empty PIDFile= means no PID file to wait on, so the test waits for the log line instead.
  project.WriteIni("[Main]\r\nProjectID=nopid\r\nPIDFile=\r\n[WebServer]\r\nLogLevel=1\r\nLogPath=##QUORVEL_PATH##/q.log\r\n");
  ProgramRun run = project.Start();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(project.Folder() / "q.log").find("Starting Quorvel services") != std::string::npos; }));
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0);
  // The empty setting must not fall back to the default place in the home's tmp folder.
  EXPECT_FALSE(fs::exists(home.Temp() / "quorvel.pid"));
}

TEST_F(StartupTest, OptionFReadsTheNamedConfigurationAndPublishesItsPath) {
  ProjectFolder project(home, "optf");
  // The configuration lives outside the project folder.
  fs::path other = home.Root() / "elsewhere/site.ini";
  WriteFile(other, IniWith("optf"));
  ProgramRun run = project.Start({"-f", other.string()});
  // Even so, the PID file appears under the project folder, so ##QUORVEL_PATH## is expected to
  // resolve to that folder.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(project.Folder() / "run/quorvel.pid"); }));
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0);

  // The project has no http.ini. If "-f=..." is not read as option f, the copy runs on defaults
  // and writes its PID file in the home's tmp folder.
  ProgramRun notAnOption = project.Start({"-f=" + other.string()});
  ASSERT_TRUE(WaitFor([&] { return fs::exists(home.Temp() / "quorvel.pid"); })) << "-f=x must not be option f";
  notAnOption.Signal(SIGTERM);
  EXPECT_EQ(notAnOption.Wait(), 0);
}

TEST_F(StartupTest, UnreadableConfigurationEndsTheStartUp) {
  ProjectFolder project(home, "unreadable");
  // A folder named http.ini exists but cannot be read as a file.
  fs::create_directories(project.Folder() / "http.ini");  // exists, cannot be read as a file
  ProgramRun run = project.Start();
  EXPECT_NE(run.Wait(), 0);
  EXPECT_FALSE(fs::exists(home.Temp() / "quorvel.pid"));
}

TEST_F(StartupTest, MissingMessagesFileEndsTheStartUp) {
  ProjectFolder project(home, "nomessages");
  fs::remove(project.Folder() / "messages.ini");
  ProgramRun run = project.Start();
  EXPECT_NE(run.Wait(), 0);
}

// Without a display a message box cannot be seen: it goes to stderr and to the log, with the
// answer taken, so the user can still learn why the program ended.
TEST_F(StartupTest, HeadlessMessageBoxesReachTheLogWithTheirAnswer) {
  // The address is zeroed, so the bind takes port 0 on loopback and the kernel picks a free port.
  // The listen keeps that port taken, and getsockname reads it back.
  const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
  ProjectFolder project(home, "headlessbox");
  // FindFreePort=0 forces the web server onto the busy port, so it fails to start and raises the
  // error box.
  project.WriteIni(IniWith("headlessbox", "Start=1\r\nIP=127.0.0.1\r\nFindFreePort=0\r\nPort=" +
                                              std::to_string(ntohs(address.sin_port)) + "\r\n"));
  // WithDisplay is not called, so DISPLAY is unset and the message box cannot be shown.
  ProgramRun run = project.Start();
  const fs::path logFile = project.Folder() / "logs/quorvel.log";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(logFile).find("] answered OK") != std::string::npos; })) << ReadFile(logFile);
  EXPECT_NE(ReadFile(logFile).find(" 0.0.0.0 Message box \"Error\": The web server could not be started"), std::string::npos);
  run.Signal(SIGTERM);
  // The copy keeps running after the failed web server and still ends with 0 on SIGTERM.
  EXPECT_EQ(run.Wait(), 0);
  ::close(busy);
}

TEST_F(StartupTest, LogLinesCarryDateTimeAndCrLf) {
  ProjectFolder project(home, "logformat");
  project.WriteIni(IniWith("logformat"));
  ProgramRun run = project.Start();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(project.Folder() / "run/quorvel.pid"); }));
  run.Signal(SIGTERM);
  ASSERT_EQ(run.Wait(), 0);
  std::string log = ReadFile(project.Folder() / "logs/quorvel.log");
  ASSERT_FALSE(log.empty());
  std::istringstream lines(log);
  std::string line;
  // getline splits on '\n' only, so each line must keep its '\r'. An empty line means a bare '\n'
  // or a blank line.
  while (std::getline(lines, line)) {
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\r') << line;
    EXPECT_NE(line.find(" 0.0.0.0 "), std::string::npos) << line;
  }
}

// A project that asks for an engine this version lacks must not come up silently without it:
// headless, the user reads it on stderr whatever the log level; a section that does not ask
// for the engine says nothing.
TEST_F(StartupTest, AnEngineMissingFromThisVersionIsReportedOnlyWhenAskedFor) {
  struct Case {
    const char* name;
    const char* logLevel;
    const char* sections;
    bool onStderr;
    bool inLog;
  };
  // Two keys choose the case. [Warnings] Main=0 silences stderr but keeps the log line, while
  // LogLevel=0 does the reverse. Start=0 silences both even though the section sets a Port, and
  // with no section at all nothing is said either.
  const Case cases[] = {
      {"asked", "2", "[Zope]\r\nStart=1\r\n", true, true},
      {"askedlogoff", "0", "[Zope]\r\nStart=1\r\n", true, false},
      {"boxesoff", "2", "[Zope]\r\nStart=1\r\n[Warnings]\r\nMain=0\r\n", false, true},
      {"disabled", "2", "[Zope]\r\nStart=0\r\nPort=3306\r\n", false, false},
      {"absent", "2", "", false, false},
  };
  for (const Case& c : cases) {
    // Labels every failure in this iteration with the case name.
    SCOPED_TRACE(c.name);
    ProjectFolder project(home, c.name);
    project.WriteIni(std::string("[Main]\r\nProjectID=") + c.name + "\r\nPIDFile=##QUORVEL_PATH##\\run\\quorvel.pid\r\n" +
                     "[WebServer]\r\nLogLevel=" + c.logLevel + "\r\nLogPath=##QUORVEL_PATH##\\logs\\quorvel.log\r\n" +
                     c.sections);
    ProgramRun run = project.StartCapturingStderr();
    // Prints the captured stderr if the copy never comes up.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(project.Folder() / "run/quorvel.pid"); })) << ReadFile(project.Stderr());
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
    const std::string stderrText = ReadFile(project.Stderr());
    const std::string log = ReadFile(project.Folder() / "logs/quorvel.log");
    EXPECT_EQ(stderrText.find("Zope is not part of this version") != std::string::npos, c.onStderr) << stderrText;
    EXPECT_EQ(log.find("TZopeService is not available in this build") != std::string::npos, c.inLog) << log;
    // Services that act on every project without being asked never reach the user.
    EXPECT_EQ(stderrText.find("Firewalls"), std::string::npos) << stderrText;
  }
}

// The single-instance lock file cannot be made: the user reads why and the exit code says so;
// it is not taken for "another copy runs", which would end the start-up silently.
TEST_F(StartupTest, ALockFileThatCannotBeMadeEndsTheStartUpWithItsReason) {
  ProjectFolder project(home, "nolock");
  project.WriteIni(IniWith("nolock"));
  // A folder placed where the lock file would go, e.g. the name LockFileName gives for
  // "Quorvelnolock", makes creating the lock file fail.
  fs::create_directories(home.Root() / "run/quorvel" / platform::SingleInstanceLock::LockFileName("Quorvelnolock"));
  // Replaces the folder's mode with owner-only access.
  fs::permissions(home.Root() / "run/quorvel", fs::perms::owner_all, fs::perm_options::replace);
  ProgramRun run = project.StartCapturingStderr();
  // The exit code must be exactly 1, not 0, as it would be for "another copy runs".
  EXPECT_EQ(run.Wait(), 1);
  const std::string stderrText = ReadFile(project.Stderr());
  EXPECT_NE(stderrText.find("cannot start"), std::string::npos) << stderrText;
  EXPECT_NE(stderrText.find("Cannot create the lock file"), std::string::npos) << stderrText;
  // libstdc++ prints "terminate called" when an uncaught exception ends the process. Its absence
  // shows the failure was handled.
  EXPECT_EQ(stderrText.find("terminate called"), std::string::npos) << stderrText;
}

// A runtime or temporary folder variable that names a file is not usable; the program falls
// back to its private folder under /tmp, as it does when the variable is unset, and runs.
TEST_F(StartupTest, AnUnusableRuntimeOrTempFolderFallsBackToThePrivateFolder) {
  struct Case {
    const char* name;
    const char* variable;
  };
  const Case cases[] = {{"runtimefile", "XDG_RUNTIME_DIR"}, {"tmpdirfile", "TMPDIR"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectFolder project(home, c.name);
    project.WriteIni(IniWith(c.name));
    // A regular file in the home root, which the variable will name in place of a folder.
    const fs::path notAFolder = home.Root() / (std::string(c.name) + ".file");
    WriteFile(notAFolder, "not a folder\n");
    // The changes entry replaces the variable in the copy's environment.
    ProgramRun run = project.StartCapturingStderr({std::string(c.variable) + "=" + notAFolder.string()});
    // Stops waiting as soon as the copy ends, so a crash fails fast instead of running out the
    // full deadline.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(project.Folder() / "run/quorvel.pid") || run.Ended(); }))
        << ReadFile(project.Stderr());
    EXPECT_FALSE(run.Ended()) << ReadFile(project.Stderr());
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
    EXPECT_EQ(ReadFile(project.Stderr()).find("terminate called"), std::string::npos) << ReadFile(project.Stderr());
  }
}

}  // namespace
}  // namespace quorvel::testing
