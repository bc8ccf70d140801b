// The real program on an X server of the test's own, which then goes away (the session ends):
// the program runs its normal shutdown instead of vanishing with the display.
#include <gtest/gtest.h>

#include "../services/desktop/DesktopTestSupport.h"
#include "ProjectFolderFixture.h"

namespace quorvel::testing {
namespace {

// The web server is off, so only the splash screens, the log and the PID file take part in the
// run; a shutdown splash is asked for, so stopping still involves display work after the display
// is gone.
TEST(DisplayLossTest, TheProgramStopsItsServicesInOrderAndRemovesThePidFile) {
  OwnXServer xserver;
  if (xserver.Name().empty()) GTEST_SKIP() << "Xvfb is not installed";
  TestHome home;
  home.UseDisplay(xserver.Name());
  ProjectFolder project(home, "displayloss");
  project.WriteIni("[Main]\nProjectID=display-loss\nPIDFile=##QUORVEL_PATH##/run/app.pid\n"
                   "[WebServer]\nStart=0\nLogLevel=2\nLogPath=##QUORVEL_PATH##/quorvel.log\n"
                   "[SplashScreens]\nStartup.Show=1\nStartup.Time=100\nShutdown.Show=1\n");
  ProgramRun run = project.Start();
  fs::path pidFile = project.Folder() / "run/app.pid";
  fs::path logFile = project.Folder() / "quorvel.log";
  // The PID file marks the program as started. The missing headless line then proves the display
  // was really opened; without that check the test could pass on a program that never used the
  // display.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(pidFile); })) << ReadFile(logFile);
  ASSERT_EQ(ReadFile(logFile).find("No display is available"), std::string::npos) << "the display was not opened";

  // Ending the X server stands for the session ending: the program must exit with code 0 and
  // remove its PID file.
  xserver.End();
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_FALSE(fs::exists(pidFile));
  std::string log = ReadFile(logFile);
  size_t lost = log.find("0.0.0.0 The display has closed: stopping");
  size_t stopping = log.find("0.0.0.0 Stopping Quorvel services");
  size_t first = log.find("0.0.0.0 Stopping TLockCDService service.");
  size_t splash = log.find("0.0.0.0 Stopping TSplashScreenService service.");
  size_t last = log.find("0.0.0.0 Stopping TEjectCDService service.");
  ASSERT_NE(lost, std::string::npos) << log;
  ASSERT_NE(last, std::string::npos) << log;
  // The display-loss line must come first, then the general stopping line, then the first, splash
  // and last services in the order of the service list.
  EXPECT_TRUE(lost < stopping && stopping < first && first < splash && splash < last) << log;
}

}  // namespace
}  // namespace quorvel::testing
