// The real program killed with SIGKILL leaves the browser it started running: it may be the
// user's everyday browser. (Programs started for requests end with it: tests/web.)
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>

#include "../services/desktop/DesktopTestSupport.h"
#include "ProjectFolderFixture.h"

namespace quorvel::testing {
namespace {

TEST(KilledProgramTest, TheBrowserItStartedKeepsRunning) {
  std::string display = PrivateDisplay();
  if (display.empty()) GTEST_SKIP() << "no X server";
  TestHome home;
  home.UseDisplay(display);
  ProjectFolder project(home, "browser");
  fs::path browser = project.Folder() / "browser.sh";
  WriteFile(browser,
            "#!/bin/sh\n"
            "trap 'echo asked to stop >> \"$0.log\"; kill $! 2>/dev/null; exit 0' TERM\n"
            "echo $$ > \"$0.pid.tmp\" && mv \"$0.pid.tmp\" \"$0.pid\"\n"
            "/bin/sleep 600 & wait $!\n");
  fs::permissions(browser, fs::perms::owner_all);
  project.WriteIni("[Main]\r\nProjectID=killed-browser-" + std::to_string(::getpid()) +
                   "\r\nPIDFile=##QUORVEL_PATH##\\app.pid\r\n[Browser]\r\nOpenUrl=1\r\nPath=" + browser.string() +
                   "\r\nUrl=http://home.invalid/\r\n");
  ProgramRun run = project.Start();
  fs::path pidFile = browser.string() + ".pid";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(pidFile); })) << "the browser was not started";
  pid_t pid = std::stoi(ReadFile(pidFile));
  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidFd, 0);

  run.Signal(SIGKILL);
  EXPECT_EQ(run.Wait(), -SIGKILL);
  // A death signal would have been sent before the program could be reaped, so this one comes
  // second: the browser answers it only if it was not killed.
  EXPECT_EQ(::syscall(SYS_pidfd_send_signal, pidFd, SIGTERM, nullptr, 0), 0);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(browser.string() + ".log") == "asked to stop\n"; }))
      << "the browser ended with the program";
  pollfd ended{pidFd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 15000), 1);
  ::close(pidFd);
}

}  // namespace
}  // namespace quorvel::testing
