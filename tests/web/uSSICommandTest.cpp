#include "web/uSSICommand.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "WebTestSupport.h"

namespace quorvel {
namespace {

using webtest::ScratchFolder;

TSSICommandLimits Limits(std::chrono::milliseconds timeLimit = std::chrono::seconds(30)) {
  TSSICommandLimits limits;
  limits.TimeLimit = timeLimit;
  limits.StopGrace = std::chrono::milliseconds(500);
  return limits;
}

// A process that ended was reaped by us, or is a zombie waiting for its new parent.
bool ProcessEnded(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  stat >> pidText >> name >> state;
  return state == "Z" || state.empty();
}

// A killed process of the group that is not our child dies when the system gets to it.
bool ProcessGone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + webtest::kPatience;
  while (!ProcessEnded(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(SSICommand, ArgumentsAreSplitWithoutAShell) {
  ScratchFolder scratch;
  struct TCase {
    std::string commandLine;
    std::string expected;
  };
  const TCase cases[] = {
      {"/bin/echo hello", "hello\n"},
      {"echo found in PATH", "found in PATH\n"},
      {"/bin/echo \"a  b\" c", "a  b c\n"},
      {"/bin/echo $HOME `id` ; /usr/bin/touch " + scratch.Path("marker"), "$HOME `id` ; /usr/bin/touch " + scratch.Path("marker") + "\n"},
  };
  for (const TCase& c : cases) {
    const TSSICommandResult result = RunSSICommand(c.commandLine, Limits());
    EXPECT_TRUE(result.Started) << c.commandLine;
    EXPECT_FALSE(result.TimedOut);
    EXPECT_EQ(result.Output, c.expected);
  }
  EXPECT_FALSE(std::ifstream(scratch.Path("marker")).good());
}

TEST(SSICommand, OutputIsReadWhileTheProgramRunsAndCappedAtItsLimit) {
  // Far more than a pipe holds: the program only ends when its output is read as it comes.
  TSSICommandLimits limits = Limits();
  const TSSICommandResult result = RunSSICommand("/usr/bin/head -c 3000000 /dev/zero", limits);
  EXPECT_TRUE(result.Started);
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.Output.size(), TSSICommandLimits::kDefaultMaxOutputBytes);

  limits.MaxOutputBytes = 10;
  EXPECT_EQ(RunSSICommand("/bin/echo 0123456789abcdef", limits).Output, "0123456789");
}

TEST(SSICommand, AProgramPastTheTimeLimitIsStoppedWithItsChildren) {
  // The page's command starts a child of its own; both are gone when the run returns.
  const TSSICommandResult result =
      RunSSICommand("/bin/sh -c \"/bin/sleep 60 & echo $! $$; wait\"", Limits(std::chrono::milliseconds(500)));
  EXPECT_TRUE(result.Started);
  EXPECT_TRUE(result.TimedOut);
  std::istringstream pids(result.Output);
  pid_t grandchild = 0, child = 0;
  ASSERT_TRUE(pids >> grandchild >> child) << result.Output;
  EXPECT_TRUE(ProcessGone(child));
  EXPECT_TRUE(ProcessGone(grandchild));
}

TEST(SSICommand, AProgramThatCannotStartPrintsTheTimeAndTheReason) {
  for (const char* commandLine : {"/no/such/program --x", "", "no-such-program-anywhere"}) {
    const TSSICommandResult result = RunSSICommand(commandLine, Limits());
    EXPECT_FALSE(result.Started) << commandLine;
    EXPECT_EQ(result.StartError, ENOENT);
    const std::string text = SSICommandText(result);
    EXPECT_NE(text.find(" The program file does not exist"), std::string::npos) << text;
    EXPECT_NE(text.find(':'), std::string::npos) << text;  // the time in front
  }
  const TSSICommandResult started = RunSSICommand("/bin/echo x", Limits());
  EXPECT_EQ(SSICommandText(started), "x\n");
}

}  // namespace
}  // namespace quorvel
