// The browser service with real processes: a fake browser program that records how it was
// started, and Debian's Chromium as a real watched browser. Without a display no browser is
// started at all; the program's black-box tests show that.
#include "services/desktop/uBrowserService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <iostream>
#include <mutex>

#include "DesktopTestSupport.h"
#include "config/uLangMessages.h"
#include "config/uQuorvelHTTPIni.h"
#include "platform/DesktopWindows.h"
#include "platform/Dialogs.h"
#include "platform/Paths.h"
#include "platform/ProcessEnvironment.h"
#include "platform/UniqueFd.h"

namespace quorvel {
namespace {

using testing::FakeBrowser;
using testing::ProcessExists;
using testing::PumpFor;
using testing::PumpUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous, so that a stand-in that ends at once is judged quick even on a loaded machine.
constexpr std::chrono::milliseconds kQuickEndWindow{30000};

class BrowserServiceTest : public ::testing::Test {
 protected:
  // dialogs is declared before dialogScope, so the shared provider already exists when the scope
  // is built from it. The messages come from the example file so that tests can compare dialog
  // text with GetMessage on the same file.
  BrowserServiceTest() : dialogs(std::make_shared<platform::ScriptedDialogProvider>()), dialogScope(dialogs) {
    messages.LoadFromFile(std::string(QUORVEL_SOURCE_DIR) + "/examples/demo/messages.ini");
    messages.ReplaceEol = true;
  }
  // Browsers are started only where windows can be shown: these tests run on a private X server
  // (the stand-in browsers themselves do not need it).
  void SetUp() override {
    // A skip from this SetUp also reaches derived fixtures, which check IsSkipped before doing
    // their own setup.
    if (testing::PrivateDisplay().empty()) GTEST_SKIP() << "no X server";
  }
  // Members are destroyed in reverse order, so log, logMutex and closes go before service. Stop
  // therefore runs here first, because the callbacks installed in Service capture this and write
  // to those members. The log is printed only for a failed test.
  ~BrowserServiceTest() override {
    if (service) service->Stop();
    if (HasFailure())
      for (const auto& line : log) std::cerr << "log: " << line << "\n";
  }

  // Each call rewrites http.ini in the fake browser's folder, reloads the shared ini and builds a
  // fresh service. Assigning to service destroys any earlier one. This is what lets one test build
  // two services in turn.
  TBrowserService& Service(const std::string& iniText) {
    std::string file = (browser.Folder() / "http.ini").string();
    // The temporary stream is flushed and closed at the end of this statement, before ini.Load
    // reads the file.
    std::ofstream(file) << iniText;
    ini.Load(file);
    service = std::make_unique<TBrowserService>(list);
    service->Ini = &ini;
    service->Messages = &messages;
    service->ShowWarnings = true;
    // Log lines can arrive from the service's launch threads, so every access to log takes
    // logMutex. The pointer and level arguments are ignored.
    service->OnLog = [this](const void*, uint8_t, const std::string& text) {
      std::lock_guard lock(logMutex);
      log.push_back(text);
    };
    // closes is atomic because this callback may run on a launch thread while the test thread
    // reads it.
    service->OnCloseMainForm = [this] { ++closes; };
    // The stand-ins are "closed by the user" the moment they run; tests of a quick end set a
    // window of their own.
    service->HandOffExitWindow = 0ms;
    return *service;
  }
  // The [Browser] section that starts the fake browser.
  std::string FakeBrowserSection(const std::string& extra = "") const {
    // extra is appended last, so its keys belong to [Browser]. Callers that need more sections add
    // them after this text.
    return "[Browser]\nOpenUrl=1\nPath=" + browser.Program().string() + "\nUrl=http://127.0.0.1:9/home\n" + extra;
  }
  // Matches a substring of any captured line, so tests can check a fragment such as "exit code 3"
  // without the rest of the line.
  bool Logged(const std::string& text) {
    std::lock_guard lock(logMutex);
    for (const auto& line : log)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Counts starts the fake browser itself recorded, including starts made outside the service.
  bool WaitForLaunches(size_t count) {
    return PumpUntil([&] { return browser.LaunchedPids().size() >= count; });
  }
  // Waits on the service's own count of launches it is still handling. The count drops once a
  // watched browser has ended and been dealt with, or a launch has failed.
  bool WaitForLaunchThreads(size_t count) {
    return PumpUntil([&] { return service->LaunchCount() == count; });
  }

  // Declared first, so the folder where Service writes http.ini exists before anything else, and
  // it is destroyed last.
  FakeBrowser browser;
  std::shared_ptr<platform::ScriptedDialogProvider> dialogs;
  platform::ScopedDialogProvider dialogScope;
  TLangMessages messages;
  THTTPIni ini;
  TQuorvelServiceList list;
  std::unique_ptr<TBrowserService> service;
  std::atomic<int> closes{0};
  std::mutex logMutex;
  std::vector<std::string> log;
};

// Params is split with quotes honoured, so "--class=My Site" arrives as one argument. %s becomes
// the URL after ##TEST_SITE## is expanded from list.Variables.
TEST_F(BrowserServiceTest, StartsTheConfiguredProgramWithItsParamsAndTheExpandedUrl) {
  list.Variables.Set("TEST_SITE", "site.test");
  auto& browserService = Service("[Browser]\nOpenUrl=1\nPath=" + browser.Program().string() +
                                 "\nParams=--kiosk \"--class=My Site\" %s\nUrl=http://##TEST_SITE##:81/\n");
  ASSERT_TRUE(browserService.Start());
  ASSERT_TRUE(WaitForLaunches(1));
  EXPECT_EQ(browser.ArgumentsOf(0), (std::vector<std::string>{"--kiosk", "--class=My Site", "http://site.test:81/"}));
  // BrowserProcessId is set by the launch thread, so it is polled rather than read at once.
  EXPECT_TRUE(PumpUntil([&] { return browserService.BrowserProcessId == browser.LaunchedPids()[0]; }));

  // A URL handed over (the command line's "u") replaces the configured one.
  browserService.OpenBrowser("http://override.test/");
  // The second launch is a new process. closes stays 0 because ShutDownOnBrowser is not set.
  ASSERT_TRUE(WaitForLaunches(2));
  EXPECT_EQ(browser.ArgumentsOf(1), (std::vector<std::string>{"--kiosk", "--class=My Site", "http://override.test/"}));
  EXPECT_EQ(closes, 0);
}

// answer is queued on the scripted dialogs, and closesProgram is whether OnCloseMainForm must
// fire. In the NoQuestion case the queued answer is never used.
struct ClosedCase {
  const char* name;
  bool showBrowserMessage;
  int answer;
  bool closesProgram;
};

class BrowserClosedTest : public BrowserServiceTest, public ::testing::WithParamInterface<ClosedCase> {};

// Closing the watched browser with ShutDownOnBrowser on either ends the program at once or asks
// first, depending on ShowBrowserMessage and the answer.
TEST_P(BrowserClosedTest, EndsTheProgramAsTheQuestionAnswers) {
  const ClosedCase& c = GetParam();
  auto& browserService = Service(FakeBrowserSection() + "[Shutdown]\nShutDownOnBrowser=1\nShowBrowserMessage=" +
                                 (c.showBrowserMessage ? "1" : "0") + "\n");
  dialogs->Answer(c.answer);
  ASSERT_TRUE(browserService.Start());
  ASSERT_TRUE(WaitForLaunches(1));
  ASSERT_TRUE(WaitForLaunchThreads(1));
  ::kill(browser.LaunchedPids()[0], SIGTERM);  // the user closes the browser
  // Once the launch thread is gone, any question has been answered and any close request made, so
  // closes can be read without further waiting.
  ASSERT_TRUE(WaitForLaunchThreads(0));
  EXPECT_EQ(closes, c.closesProgram ? 1 : 0);
  EXPECT_EQ(browserService.BrowserProcessId, 0);
  auto requests = dialogs->Requests();
  if (!c.showBrowserMessage) {
    EXPECT_TRUE(requests.empty());
    return;
  }
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, platform::DialogKind::Confirmation);
  EXPECT_EQ(requests[0].caption, messages.GetMessage("product_shutdown_browser_caption"));
  EXPECT_EQ(requests[0].text, messages.GetMessage("product_shutdown_browser_text"));
  ASSERT_EQ(requests[0].buttons.size(), 2u);
  EXPECT_EQ(requests[0].buttons[0].button, platform::DialogButton::Yes);
  // The "stopped" line is logged only when the answer kept the program running.
  EXPECT_EQ(Logged("0.0.0.0 Browser showdown has been stopped."), !c.closesProgram);
}

// The name lambda gives each case a readable test name instead of an index.
INSTANTIATE_TEST_SUITE_P(Cases, BrowserClosedTest,
                         ::testing::Values(ClosedCase{"NoQuestion", false, 0, true},
                                           ClosedCase{"AnsweredYes", true, platform::kModalResultYes, true},
                                           ClosedCase{"AnsweredNo", true, platform::kModalResultNo, false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Answers are consumed in order: No for the first browser's end, then Yes for the second. This
// shows that answering No does not stop later launches from being watched.
TEST_F(BrowserServiceTest, AfterAnsweringNoALaterLaunchIsWatchedAgain) {
  auto& browserService = Service(FakeBrowserSection() + "[Shutdown]\nShutDownOnBrowser=1\nShowBrowserMessage=1\n");
  dialogs->Answer(platform::kModalResultNo);
  dialogs->Answer(platform::kModalResultYes);
  ASSERT_TRUE(browserService.Start());
  ASSERT_TRUE(WaitForLaunches(1));
  ::kill(browser.LaunchedPids()[0], SIGTERM);
  // Waits for both the question and the end of the first launch thread, so the second launch is
  // not confused with the first.
  ASSERT_TRUE(PumpUntil([&] { return dialogs->Requests().size() == 1 && browserService.LaunchCount() == 0; }));
  EXPECT_EQ(closes, 0);

  browserService.OpenBrowser("");  // the tray's "Show Home Page"
  ASSERT_TRUE(WaitForLaunches(2));
  ::kill(browser.LaunchedPids()[1], SIGTERM);
  ASSERT_TRUE(PumpUntil([&] { return closes == 1; }));
  EXPECT_EQ(dialogs->Requests().size(), 2u);
}

// With hand-off enabled the fake browser stays up as an instance, and a later copy passes its page
// over and exits.
TEST_F(BrowserServiceTest, ABrowserThatHandsThePageToItsRunningInstanceDoesNotEndTheProgram) {
  browser.EnableHandOff();
  auto& browserService = Service(FakeBrowserSection() + "[Shutdown]\nShutDownOnBrowser=1\n");
  ASSERT_TRUE(browserService.Start());
  ASSERT_TRUE(WaitForLaunches(1));
  pid_t first = browser.LaunchedPids()[0];
  // The instance must be up before the second launch, or the second copy would have nothing to
  // hand the page to.
  ASSERT_TRUE(PumpUntil([&] { return browserService.BrowserProcessId == first && browser.InstanceUp(); }));

  // Widened only now, so the second copy's quick exit falls inside the window and is judged a
  // hand-off, not a close by the user.
  browserService.HandOffExitWindow = kQuickEndWindow;
  browserService.OpenBrowser("");  // a second instance of the project asks for the home page
  ASSERT_TRUE(WaitForLaunches(2));
  // Only the first browser's watcher remains once the second copy has ended.
  ASSERT_TRUE(WaitForLaunchThreads(1));  // the second copy has handed over and ended
  EXPECT_TRUE(Logged("handed the page to its running instance"));
  EXPECT_EQ(closes, 0);
  EXPECT_TRUE(dialogs->Requests().empty());
  EXPECT_EQ(browserService.BrowserProcessId, first) << "the running browser is still the one watched";

  ::kill(first, SIGTERM);
  // The first browser is still watched with ShutDownOnBrowser on and no question configured, so
  // its end closes the program directly.
  EXPECT_TRUE(PumpUntil([&] { return closes == 1; }));
}

// A watched browser that ends right after its start was not closed by the user: it failed, or it
// handed the page to a running instance. Recognised or not, the program keeps running; only what
// the launch could not explain is told to the user.
struct QuickEndCase {
  const char* name;
  // A relative path, joined to the folder when the ini text is built.
  const char* launcher;  // what [Browser] Path starts, inside the stand-in's folder
  bool instanceRunning;  // the stand-in runs already and takes pages handed to it
  // A fragment expected in the log; told is whether a Warning dialog must appear.
  const char* logged;
  bool told;
};

class BrowserEndsQuicklyTest : public BrowserServiceTest, public ::testing::WithParamInterface<QuickEndCase> {
 protected:
  // Launchers beside the stand-in: "failing" exits with an error at once; "copy" is another
  // file with the stand-in's text (hands over, but is not the program that runs); "launcher"
  // is a script under another name that execs the stand-in.
  void WriteLaunchers() {
    fs::path folder = browser.Folder();
    testing::WriteExecutable(folder / "failing", "#!/bin/sh\necho 'cannot open display' >&2\nexit 3\n");
    // A different path with the same content, so the running instance is not the program this path
    // names.
    fs::copy_file(browser.Program(), folder / "copy");
    fs::create_directories(folder / "bin");
    testing::WriteExecutable(folder / "bin/launcher", "#!/bin/sh\n# a distribution's wrapper\nLIBDIR=" + folder.string() +
                                                          "\nAPPNAME=fakebrowser\nexec $LIBDIR/$APPNAME \"$@\"\n");
  }
};

// The stage is set by an optional instance started outside the service, then a launcher that ends
// almost at once. HandOffExitWindow makes that end count as quick.
TEST_P(BrowserEndsQuicklyTest, KeepsTheProgramRunningAndTellsWhatItCannotExplain) {
  const QuickEndCase& c = GetParam();
  WriteLaunchers();
  // Declared outside the if so the process lives until the kill at the end of the test.
  platform::ChildProcess running;
  if (c.instanceRunning) {
    browser.EnableHandOff();
    platform::ChildProcessOptions options;
    options.program = browser.Program().string();
    options.arguments = {"user's own"};
    // Start reports success as 0.
    ASSERT_EQ(running.Start(options), 0);
    ASSERT_TRUE(PumpUntil([&] { return browser.InstanceUp(); }));
  }
  auto& browserService = Service("[Browser]\nOpenUrl=1\nPath=" + (browser.Folder() / c.launcher).string() +
                                 "\nUrl=http://127.0.0.1:9/home\n[Shutdown]\nShutDownOnBrowser=1\n");
  browserService.HandOffExitWindow = kQuickEndWindow;
  ASSERT_TRUE(browserService.Start());
  ASSERT_TRUE(PumpUntil([&] { return browserService.LaunchCount() == 0; }));
  // Gives a log line or dialog request that follows the thread's end time to appear.
  PumpFor(100ms);
  EXPECT_TRUE(Logged(c.logged)) << c.name;
  EXPECT_EQ(closes, 0) << c.name;
  auto requests = dialogs->Requests();
  ASSERT_EQ(requests.size(), c.told ? 1u : 0u) << c.name;
  if (c.told) {
    EXPECT_EQ(requests[0].kind, platform::DialogKind::Warning);
    EXPECT_NE(requests[0].text.find("http://127.0.0.1:9/home"), std::string::npos) << requests[0].text;
    EXPECT_NE(requests[0].text.find("Quorvel keeps running"), std::string::npos) << requests[0].text;
  }
  // A negative pid signals the whole process group whose id is Pid().
  if (c.instanceRunning) ::kill(-running.Pid(), SIGTERM);
}

// "failing" exits with code 3 and is reported. "copy" hands off, but the path is not recognised as
// the running instance, so its exit code 0 is reported as an unexplained quick end. The wrapper
// script execs the real program and is recognised, so nothing is shown.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrowserEndsQuicklyTest,
    ::testing::Values(
        QuickEndCase{"FailsAtOnce", "failing", false, "ms after its start (exit code 3)", true},
        QuickEndCase{"HandsOffToAnInstanceNotRecognised", "copy", true, "ms after its start (exit code 0)", true},
        QuickEndCase{"HandsOffToItsInstanceUnderAnotherLauncherName", "bin/launcher", true,
                     "The browser handed the page to its running instance", false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// [Browser] ShowModal is asked of the browser's windows through the window manager; where that
// cannot be done the log says why. (The private X server runs no window manager.)
struct ShowModalCase {
  const char* showModal;
  // An empty fragment means no window-state line may appear at all.
  const char* logged;  // "" when nothing is to be asked
};

class ShowModalTest : public BrowserServiceTest, public ::testing::WithParamInterface<ShowModalCase> {};

// Upper, lower and mixed case values all expect the "no window manager" line. NORMAL and MAXIMIZED
// are expected to log nothing.
TEST_P(ShowModalTest, IsAskedOrTheLogSaysWhyNot) {
  auto& browserService = Service(FakeBrowserSection(std::string("ShowModal=") + GetParam().showModal + "\n"));
  // Shortened so the service gives up looking for windows quickly.
  browserService.WindowWait = 300ms;
  ASSERT_TRUE(browserService.Start());
  ASSERT_TRUE(WaitForLaunches(1));
  if (*GetParam().logged) {
    EXPECT_TRUE(PumpUntil([&] { return Logged(GetParam().logged); }, 10s)) << GetParam().showModal;
  } else {
    // Twice the WindowWait set above, before checking that no window-state line was logged.
    PumpFor(600ms);
    EXPECT_FALSE(Logged("window state")) << GetParam().showModal;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShowModalTest,
    ::testing::Values(ShowModalCase{"MAXIMIZE", "The window state MAXIMIZE cannot be applied: no window manager runs"},
                      ShowModalCase{"minimize", "The window state minimize cannot be applied: no window manager runs"},
                      ShowModalCase{"Hide", "The window state Hide cannot be applied: no window manager runs"},
                      ShowModalCase{"NORMAL", ""}, ShowModalCase{"MAXIMIZED", ""}),
    [](const auto& testInfo) { return std::string(testInfo.param.showModal); });

// Two browsers are watched at once, and BrowserProcessId follows the newest launch.
TEST_F(BrowserServiceTest, AnOlderBrowserEndingLeavesTheNewerOneWatched) {
  auto& browserService = Service(FakeBrowserSection());
  ASSERT_TRUE(browserService.Start());
  ASSERT_TRUE(WaitForLaunches(1));
  browserService.OpenBrowser("");
  ASSERT_TRUE(WaitForLaunches(2));
  pid_t older = browser.LaunchedPids()[0], newer = browser.LaunchedPids()[1];
  // Waits until the newer launch has replaced the older one as the watched process.
  ASSERT_TRUE(PumpUntil([&] { return browserService.BrowserProcessId == newer; }));

  ::kill(older, SIGTERM);
  // Only the newer browser's watcher is left, and the older one's end must not clear
  // BrowserProcessId.
  ASSERT_TRUE(WaitForLaunchThreads(1));
  EXPECT_EQ(browserService.BrowserProcessId, newer);
  EXPECT_EQ(closes, 0) << "ShutDownOnBrowser is off";
}

// Because the fake browser records every start, the user's own copy is index 0 and the service's
// launch is index 1.
TEST_F(BrowserServiceTest, CloseOnShutDownStopsOnlyTheBrowserItStartedAndJoinsItsThreads) {
  // A copy of the same browser the user started himself.
  platform::ChildProcessOptions options;
  options.program = browser.Program().string();
  options.arguments = {"user's own"};
  platform::ChildProcess stranger;
  ASSERT_EQ(stranger.Start(options), 0);
  ASSERT_TRUE(WaitForLaunches(1));

  auto& browserService =
      Service(FakeBrowserSection("CloseOnShutDown=1\n") + "[Shutdown]\nShutDownOnBrowser=1\nShowBrowserMessage=1\n");
  ASSERT_TRUE(browserService.Start());
  ASSERT_TRUE(WaitForLaunches(2));
  pid_t ours = browser.LaunchedPids()[1];
  ASSERT_TRUE(PumpUntil([&] { return browserService.BrowserProcessId == ours; }));

  // Stop is synchronous for the launches: LaunchCount is already 0 when it returns.
  browserService.Stop();
  EXPECT_EQ(browserService.LaunchCount(), 0u);
  EXPECT_TRUE(browser.WasTerminated(ours));
  EXPECT_TRUE(Logged("Sending SIGTERM to the browser (process " + std::to_string(ours) + ")"));
  // Polled, since the process may take a moment to exit after the signal.
  EXPECT_TRUE(PumpUntil([&] { return !ProcessExists(ours); }));
  EXPECT_TRUE(stranger.Running()) << "a browser we did not start is never stopped";
  EXPECT_FALSE(browser.WasTerminated(stranger.Pid()));
  // Leaves time for a late close request or question from the ending launch thread, which must not
  // come.
  PumpFor(200ms);
  EXPECT_EQ(closes, 0) << "closing the browser at shutdown is no reason to ask or to close again";
  EXPECT_TRUE(dialogs->Requests().empty());
}

struct LeftRunningCase {
  // name is the test name; browserKeys are appended to [Browser]; openedByStart is whether Start
  // itself opens the page.
  const char* name;
  const char* browserKeys;
  bool openedByStart;
};

class BrowserLeftRunningTest : public BrowserServiceTest, public ::testing::WithParamInterface<LeftRunningCase> {};

// In both cases Stop must leave the launched browser running. In the OpenUrlOff case Start
// launches nothing and the browser comes only from OpenBrowser, so index 0 is that launch.
TEST_P(BrowserLeftRunningTest, StopLeavesTheBrowserRunning) {
  auto& browserService = Service("[Browser]\nPath=" + browser.Program().string() + "\nUrl=http://127.0.0.1:9/\n" +
                                 GetParam().browserKeys);
  if (GetParam().openedByStart) {
    ASSERT_TRUE(browserService.Start());
  } else {
    ASSERT_TRUE(browserService.Start());
    browserService.OpenBrowser("");  // only through a second instance
  }
  ASSERT_TRUE(WaitForLaunches(1));
  pid_t pid = browser.LaunchedPids()[0];
  ASSERT_TRUE(PumpUntil([&] { return browserService.BrowserProcessId == pid; }));
  browserService.Stop();
  EXPECT_EQ(browserService.LaunchCount(), 0u);
  EXPECT_TRUE(ProcessExists(pid));
  EXPECT_FALSE(browser.WasTerminated(pid));
}

INSTANTIATE_TEST_SUITE_P(Cases, BrowserLeftRunningTest,
                         ::testing::Values(LeftRunningCase{"CloseOnShutDownOff", "OpenUrl=1\nCloseOnShutDown=0\n", true},
                                           LeftRunningCase{"OpenUrlOff", "OpenUrl=0\nCloseOnShutDown=1\n", false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A missing program is logged with the full command line and the URL, and shown as an Error.
// closes stays 0 even with ShutDownOnBrowser on.
TEST_F(BrowserServiceTest, ALaunchThatFailsIsLoggedAndShownButEndsNothing) {
  auto& browserService = Service(
      "[Browser]\nOpenUrl=1\nPath=/nonexistent/browser\nParams=--x %s\nUrl=http://127.0.0.1:9/\n"
      "[Shutdown]\nShutDownOnBrowser=1\n");
  ASSERT_TRUE(browserService.Start());
  // Waits for both conditions, since the error dialog is requested around the time the launch
  // thread ends.
  ASSERT_TRUE(PumpUntil([&] { return browserService.LaunchCount() == 0 && !dialogs->Requests().empty(); }));
  EXPECT_TRUE(Logged("0.0.0.0 Error starting /nonexistent/browser --x http://127.0.0.1:9/ (http://127.0.0.1:9/): "
                     "The program file does not exist"));
  auto requests = dialogs->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, platform::DialogKind::Error);
  // rfind with position 0 is a starts-with test.
  EXPECT_EQ(requests[0].text.rfind("The browser (/nonexistent/browser --x http://127.0.0.1:9/) could not be started", 0), 0u)
      << requests[0].text;
  EXPECT_EQ(closes, 0);
}

TEST_F(BrowserServiceTest, WithoutItsWarningsTheFailedLaunchIsOnlyLogged) {
  // [Warnings] BrowserService=0 suppresses the dialog even though ShowWarnings is true.
  auto& browserService = Service("[Browser]\nOpenUrl=1\nPath=/nonexistent/browser\n[Warnings]\nBrowserService=0\n");
  ASSERT_TRUE(browserService.Start());
  ASSERT_TRUE(PumpUntil([&] { return browserService.LaunchCount() == 0; }));
  PumpFor(100ms);
  EXPECT_TRUE(Logged("Error starting /nonexistent/browser"));
  EXPECT_TRUE(dialogs->Requests().empty());
}

// With a 1500 ms wait, nothing has started at 400 ms and the first launch comes later. A launch
// through OpenBrowser must start within 1000 ms, showing it is not delayed.
TEST_F(BrowserServiceTest, WaitBeforeOpenDelaysOnlyTheFirstLaunch) {
  auto& browserService = Service(FakeBrowserSection("WaitBeforeOpen=1500\n"));
  ASSERT_TRUE(browserService.Start());
  PumpFor(400ms);
  EXPECT_TRUE(browser.LaunchedPids().empty());
  ASSERT_TRUE(WaitForLaunches(1));
  browserService.OpenBrowser("");
  EXPECT_TRUE(PumpUntil([&] { return browser.LaunchedPids().size() == 2; }, 1000ms)) << "the tray opens at once";
}

TEST_F(BrowserServiceTest, StopCancelsALaunchStillWaiting) {
  // The wait is far longer than the test, so the launch is still pending when Stop runs.
  auto& browserService = Service(FakeBrowserSection("WaitBeforeOpen=600000\n"));
  ASSERT_TRUE(browserService.Start());
  // A launch counts from Start onward, even while it is only waiting.
  EXPECT_EQ(browserService.LaunchCount(), 1u);
  browserService.Stop();
  EXPECT_EQ(browserService.LaunchCount(), 0u);
  PumpFor(100ms);
  // Confirms the cancelled launch never starts a process afterwards.
  EXPECT_TRUE(browser.LaunchedPids().empty());
}

// ConfirmTimeoutShutdown returns true when the program should end. Yes keeps it and logs the stop;
// No ends it. With the question turned off it returns true without asking.
TEST_F(BrowserServiceTest, TheIdleTimeOutQuestionKeepsTheProgramUnlessAnsweredNo) {
  auto& browserService = Service("[Shutdown]\nShowTimeOutMessage=1\n");
  dialogs->Answer(platform::kModalResultYes);
  EXPECT_FALSE(browserService.ConfirmTimeoutShutdown());
  EXPECT_TRUE(Logged("0.0.0.0 Timeout shutdown has been stopped."));
  dialogs->Answer(platform::kModalResultNo);
  EXPECT_TRUE(browserService.ConfirmTimeoutShutdown());
  ASSERT_EQ(dialogs->Requests().size(), 2u);
  EXPECT_EQ(dialogs->Requests()[0].text, messages.GetMessage("product_shutdown_timeout"));

  // The dialogs provider outlives the replaced service, so the two earlier requests are still
  // there and no new one may be added.
  auto& silent = Service("[Shutdown]\nShowTimeOutMessage=0\n");
  EXPECT_TRUE(silent.ConfirmTimeoutShutdown());
  EXPECT_EQ(dialogs->Requests().size(), 2u);
}

// A loopback HTTP listener that answers every request with a small page and remembers the
// request lines.
class HomePageServer {
 public:
  // The zeroed port asks the kernel for a free one, and getsockname reads back what was chosen.
  HomePageServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.Get(), 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, after port_ is known and the socket is listening.
    thread_ = std::thread([this] { Serve(); });
  }
  ~HomePageServer() {
    ::shutdown(listener_.Get(), SHUT_RDWR);
    thread_.join();
  }
  int Port() const { return port_; }
  // Counts recorded request lines that start with requestLine. For example, "GET /home " with its
  // trailing space does not match "GET /homepage".
  size_t Requests(const std::string& requestLine) {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const auto& line : requests_) count += line.rfind(requestLine, 0) == 0;
    return count;
  }

 private:
  // Each connection gets one recv of at most 4096 bytes, and the text up to the first CRLF is kept
  // as the request line. The reply uses Connection: close, and the client fd closes at the end of
  // each loop pass.
  void Serve() {
    for (;;) {
      platform::UniqueFd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.Valid()) return;
      char buffer[4096];
      ssize_t got = ::recv(client.Get(), buffer, sizeof buffer, 0);
      if (got <= 0) continue;
      std::string request(buffer, static_cast<size_t>(got));
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request.substr(0, request.find("\r\n")));
      }
      std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<html><title>home</title>home</html>";
      // MSG_NOSIGNAL keeps a peer that already hung up from raising SIGPIPE in the test process.
      [[maybe_unused]] ssize_t sent = ::send(client.Get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }

  // Declared before port_ and thread_, so the socket exists before the constructor body uses it.
  platform::UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

constexpr const char* kChromium = "/usr/bin/chromium";

class ChromiumTest : public BrowserServiceTest {
 protected:
  // The base SetUp runs first, so a missing X server skips the test before the Chromium check.
  void SetUp() override {
    BrowserServiceTest::SetUp();
    if (IsSkipped()) return;
    if (!platform::FileExists(kChromium)) GTEST_SKIP() << "Chromium is not installed";
    char pattern[] = "/tmp/quorvel-chromium-XXXXXX";
    // mkdtemp fills in the XXXXXX in pattern and returns it. profile_ keeps a copy after the array
    // goes out of scope.
    profile_ = ::mkdtemp(pattern);
  }
  // The browser is stopped and the service released before its profile directory is removed. With
  // service null, the base destructor then skips its own Stop.
  void TearDown() override {
    if (service) service->Stop();
    service.reset();
    std::error_code ignored;
    if (!profile_.empty()) std::filesystem::remove_all(profile_, ignored);
  }
  // Chromium as a root CI runs it: no sandbox, no GPU, a private profile, nothing fetched.
  std::string ChromiumSection(const std::string& extraFlags, const std::string& keys) {
    // %s stays last so the URL is Chromium's final argument. The port is the one HomePageServer
    // was given.
    return "[Browser]\nOpenUrl=1\nPath=" + std::string(kChromium) + "\nParams=" + extraFlags +
           " --no-sandbox --disable-gpu --no-first-run --disable-background-networking --disable-component-update"
           " --disable-sync --disable-dev-shm-usage --user-data-dir=" + profile_ + " %s\nUrl=http://127.0.0.1:" +
           std::to_string(server.Port()) + "/home\n" + keys;
  }
  pid_t StartAndWaitForTheHomePage(TBrowserService& browserService) {
    // Another Chromium of this user (a parallel test) must not make a quick close look like a hand-off.
    browserService.HandOffExitWindow = 0ms;
    // Counted before Start, so requests from an earlier service in the same test do not satisfy
    // the wait.
    size_t before = server.Requests("GET /home ");
    EXPECT_TRUE(browserService.Start());
    EXPECT_TRUE(PumpUntil([&] { return server.Requests("GET /home ") > before; }, 60s)) << "Chromium never asked for the page";
    // May be 0 if the launch failed, which is why callers assert that it is greater than 0.
    return browserService.BrowserProcessId;
  }

  HomePageServer server;
  std::string profile_;
};

TEST_F(ChromiumTest, HeadlessChromiumIsWatchedAndItsEndClosesTheProgram) {
  auto& browserService = Service(ChromiumSection("--headless", "[Shutdown]\nShutDownOnBrowser=1\n"));
  pid_t pid = StartAndWaitForTheHomePage(browserService);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);  // the browser goes away by itself
  EXPECT_TRUE(PumpUntil([&] { return closes == 1; }, 30s));
  EXPECT_EQ(browserService.BrowserProcessId, 0);
}

TEST_F(ChromiumTest, CloseOnShutDownStopsHeadlessChromiumThroughItsPidFd) {
  auto& browserService = Service(ChromiumSection("--headless", "CloseOnShutDown=1\n[Shutdown]\nShutDownOnBrowser=1\n"));
  pid_t pid = StartAndWaitForTheHomePage(browserService);
  ASSERT_GT(pid, 0);
  // No pumping follows Stop, so the SIGTERM and the process's exit have already happened when it
  // returns.
  browserService.Stop();
  EXPECT_TRUE(Logged("Sending SIGTERM to the browser (process " + std::to_string(pid) + ")"));
  EXPECT_FALSE(Logged("did not end"));
  EXPECT_FALSE(ProcessExists(pid));
  EXPECT_EQ(browserService.BrowserProcessId, 0);
  PumpFor(200ms);
  EXPECT_EQ(closes, 0);
}

#if defined(QUORVEL_HAVE_X11)
TEST_F(ChromiumTest, OnADisplayClosingItsWindowEndsTheProgramAndShutdownClosesTheWindows) {
  std::string display = testing::PrivateDisplay();
  if (display.empty()) GTEST_SKIP() << "no X server";
  // The display is set for the browsers this process starts, and cleared again at the end.
  platform::ProcessEnvironment::Instance().Set("DISPLAY", display);

  // The user closes the window: the window manager's close request, then the program ends.
  auto& first = Service(ChromiumSection("--ozone-platform=x11", "[Shutdown]\nShutDownOnBrowser=1\n"));
  pid_t pid = StartAndWaitForTheHomePage(first);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(PumpUntil([&] { return !platform::WindowsOfProcess(pid).empty(); }, 30s));
  // Returns how many windows were asked to close. At least one means Chromium's window was found.
  EXPECT_GE(platform::AskWindowsOfProcessToClose(pid), 1);
  EXPECT_TRUE(PumpUntil([&] { return closes == 1; }, 30s));
  // The program must end from the window closing alone, without a signal.
  EXPECT_FALSE(Logged("Sending SIGTERM"));

  // At shutdown its windows are asked to close, and that is enough.
  auto& second = Service(ChromiumSection("--ozone-platform=x11", "CloseOnShutDown=1\n"));
  pid = StartAndWaitForTheHomePage(second);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(PumpUntil([&] { return !platform::WindowsOfProcess(pid).empty(); }, 30s));
  second.Stop();
  EXPECT_TRUE(Logged("Closing the browser (process " + std::to_string(pid) + "): "));
  // The close log line must not report zero windows, and no SIGTERM may follow.
  EXPECT_FALSE(Logged(": 0 windows asked to close"));
  EXPECT_FALSE(Logged("Sending SIGTERM")) << "the browser should have closed with its windows";
  EXPECT_FALSE(ProcessExists(pid));
  platform::ProcessEnvironment::Instance().Set("DISPLAY", "");
}
#endif

}  // namespace
}  // namespace quorvel
