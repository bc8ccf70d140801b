// The real program on a private X server, with a project whose browser is the fake one: closing
// the browser ends the program cleanly, and a second start opens the home page in the running
// copy. (Headless, no browser is started: see the demo's black-box tests.)
#include <gtest/gtest.h>

#include "../../app/ProjectFolderFixture.h"
#include "DesktopTestSupport.h"
#include "services/desktop/uBrowserService.h"

namespace quorvel {
namespace {

using testing::FakeBrowser;
using testing::ProjectFolder;
using testing::ReadFile;
using testing::TestHome;
using testing::WaitFor;
namespace fs = std::filesystem;

// browserKeys are appended to [Browser] and shutdownKeys make up [Shutdown], so each must end with
// a newline. ##QUORVEL_PATH## stands for the project folder, as the URL check in the first test
// shows.
std::string ProjectIni(const std::string& id, const FakeBrowser& browser, const std::string& browserKeys,
                       const std::string& shutdownKeys) {
  return "[Main]\nProjectID=" + id + "\nPIDFile=##QUORVEL_PATH##/run/app.pid\n"
         "[WebServer]\nStart=0\nLogLevel=2\nLogPath=##QUORVEL_PATH##/quorvel.log\n"
         "[SplashScreens]\nStartup.Show=1\n"
         "[Browser]\nPath=" + browser.Program().string() + "\nUrl=http://127.0.0.1:9/##QUORVEL_PATH##/home\n" +
         browserKeys + "[Shutdown]\n" + shutdownKeys;
}

// A home whose copies run on the private display; "" when there is none (the test skips).
std::string UseDisplay(TestHome& home) {
  // PrivateDisplay starts at most one server per process. The home records the display even when
  // it is "", and the caller then skips.
  std::string display = testing::PrivateDisplay();
  home.UseDisplay(display);
  return display;
}

TEST(DesktopBlackBoxTest, ClosingTheBrowserEndsTheProgramCleanly) {
  TestHome home;
  if (UseDisplay(home).empty()) GTEST_SKIP() << "no X server";
  ProjectFolder project(home, "browserproject");
  FakeBrowser browser;
  project.WriteIni(ProjectIni("bb-browser-close", browser, "OpenUrl=1\n", "ShutDownOnBrowser=1\n"));
  auto run = project.Start();
  fs::path pidFile = project.Folder() / "run/app.pid";
  // The pid file shows the program is up, and the recorded launch gives the pid to kill. On a
  // timeout the launches file is printed.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(pidFile) && !browser.LaunchedPids().empty(); })) << browser.Launches();
  // With no Params set, the browser's only argument is the URL, with the placeholder expanded to
  // the project folder.
  EXPECT_EQ(browser.ArgumentsOf(0), std::vector<std::string>{"http://127.0.0.1:9/" + project.Folder().string() + "/home"});

  // The user closes a browser that has been open a while (one that ends at once is not taken
  // for closed, see BrowserEndsQuicklyTest).
  std::this_thread::sleep_for(kHandOffExitWindow + std::chrono::milliseconds(500));
  ::kill(browser.LaunchedPids()[0], SIGTERM);
  // Ending because the browser closed must still give status 0 and remove the pid file.
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_FALSE(fs::exists(pidFile));
  std::string log = ReadFile(project.Folder() / "quorvel.log");
  size_t stopping = log.find("0.0.0.0 Stopping Quorvel services");
  size_t first = log.find("0.0.0.0 Stopping TLockCDService service.");
  size_t splash = log.find("0.0.0.0 Stopping TSplashScreenService service.");
  size_t browserStop = log.find("0.0.0.0 Stopping TBrowserService service.");
  size_t last = log.find("0.0.0.0 Stopping TEjectCDService service.");
  ASSERT_NE(stopping, std::string::npos) << log;
  // After the header line, services stop in a fixed order: TLockCDService first, then the splash
  // screen, then the browser, with TEjectCDService last.
  EXPECT_TRUE(stopping < first && first < splash && splash < browserStop && browserStop < last) << log;
  EXPECT_EQ(log.find("No display is available"), std::string::npos) << log;
}

// [Browser] has no Path here, so the browser is found through the test home's mimeapps.list and
// desktop entry.
TEST(DesktopBlackBoxTest, TheDefaultBrowserStartsThroughItsDesktopEntry) {
  TestHome home;
  if (UseDisplay(home).empty()) GTEST_SKIP() << "no X server";
  ProjectFolder project(home, "entryproject");
  FakeBrowser browser;
  // The user's default browser: an entry whose command goes through env, with the URL in the middle.
  testing::WriteFile(home.Root() / "data/applications/quorvel-test-browser.desktop",
                     "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=env QUORVEL_FROM_ENTRY=1 " +
                         browser.Program().string() + " --from-entry %u --after\n"
                         "MimeType=x-scheme-handler/http;text/html;\n");
  testing::WriteFile(home.Root() / "config/mimeapps.list",
                     "[Default Applications]\nx-scheme-handler/http=quorvel-test-browser.desktop\n"
                     "text/html=quorvel-test-browser.desktop\n");
  project.WriteIni("[Main]\nProjectID=bb-entry\nPIDFile=##QUORVEL_PATH##/run/app.pid\n"
                   "[WebServer]\nStart=0\nLogLevel=2\nLogPath=##QUORVEL_PATH##/quorvel.log\n"
                   "[Browser]\nOpenUrl=1\nUrl=http://127.0.0.1:9/entry\n");
  auto run = project.Start();
  ASSERT_TRUE(WaitFor([&] { return !browser.LaunchedPids().empty(); })) << ReadFile(project.Folder() / "quorvel.log");
  // env runs the program, so the browser sees neither env nor its variable. %u is replaced in
  // place by the URL, between the entry's other arguments.
  EXPECT_EQ(browser.ArgumentsOf(0), (std::vector<std::string>{"--from-entry", "http://127.0.0.1:9/entry", "--after"}));
  // Without ShutDownOnBrowser the program keeps running, so the test ends it; SIGTERM must still
  // give status 0.
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0);
}

// launchesAtStart is how many browser starts the first copy makes; opens says whether a second
// start adds one more.
struct SecondStartCase {
  const char* name;
  const char* browserKeys;
  size_t launchesAtStart;
  bool opens;
};

class SecondStartTest : public ::testing::TestWithParam<SecondStartCase> {};

TEST_P(SecondStartTest, OpensTheHomePageInTheRunningCopyWhenTheSettingsSaySo) {
  TestHome home;
  if (UseDisplay(home).empty()) GTEST_SKIP() << "no X server";
  ProjectFolder project(home, "secondproject");
  FakeBrowser browser;
  project.WriteIni(ProjectIni("bb-second-start", browser, GetParam().browserKeys, ""));
  auto first = project.Start();
  // Waiting for the exact count lets the first copy's own launches settle before the second copy
  // starts.
  ASSERT_TRUE(WaitFor([&] {
    return fs::exists(project.Folder() / "run/app.pid") && browser.LaunchedPids().size() == GetParam().launchesAtStart;
  }));
  size_t before = GetParam().launchesAtStart;

  auto second = project.Start();
  // The second copy must end by itself with status 0 while the first keeps running.
  EXPECT_EQ(second.Wait(), 0);
  if (GetParam().opens) {
    EXPECT_TRUE(WaitFor([&] { return browser.LaunchedPids().size() == before + 1; })) << browser.Launches();
  } else {
    // A launch that must not happen is checked by waiting 1.5 seconds for it.
    EXPECT_FALSE(WaitFor([&] { return browser.LaunchedPids().size() > before; }, std::chrono::milliseconds(1500)));
  }
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

// AlwaysOpenUrlOnSecondInstance opens the page on a second start even though the first start
// opened none. OpenUrl=1 opens at start and again on the second start. OpenUrl=0 alone opens
// nothing. Each case is named by its name field.
INSTANTIATE_TEST_SUITE_P(Cases, SecondStartTest,
                         ::testing::Values(SecondStartCase{"AlwaysOpenUrlOnSecondInstance", "OpenUrl=0\nAlwaysOpenUrlOnSecondInstance=1\n", 0, true},
                                           SecondStartCase{"OpenUrl", "OpenUrl=1\n", 1, true},
                                           SecondStartCase{"Neither", "OpenUrl=0\n", 0, false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace quorvel
