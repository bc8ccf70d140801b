// The scheduler's loop driven minute by minute through a clock the test moves, with real programs
// and a real HTTP server as its jobs.
#include "services/mail/uQuorvelCronThread.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../platform/HttpFixture.h"
#include "CronTestSupport.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::CronNotes;
using quorvel::testing::LocalMoment;
using quorvel::testing::ManualCronClock;
using std::chrono::minutes;

// Children of this process that ended and were never reaped.
int ZombieChildren() {
  // A zombie keeps its /proc entry until its parent reaps it, so each numeric entry there is one
  // process to inspect.
  int zombies = 0;
  // If /proc cannot be opened, the loop never runs and the count is 0.
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may itself contain spaces or ')', so the last ')'
    // is searched; two characters later come the state letter and then the parent pid.
    const size_t close = text.rfind(')');
    // A process that vanished between readdir and the open leaves the text empty and is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // The comparison adds 1 only for a 'Z' state whose parent is this test process.
    zombies += state == 'Z' && parent == ::getpid();
  }
  if (proc) ::closedir(proc);
  return zombies;
}

// The tests name jobs 0, 1, 2 by their line's position in this text.
TQuorvelCronList Jobs(const std::string& lines) {
  TQuorvelCronList list;
  list.LoadLines(lines);
  return list;
}

class CronThreadTest : public ::testing::Test {
 protected:
  CronThreadTest() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/quorvel-cron-thread-XXXXXX";
    folder = ::mkdtemp(pattern);
  }
  ~CronThreadTest() override {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing if the folder is already gone.
    fs::remove_all(folder, ignored);
  }
  fs::path folder;
  CronNotes notes;
};

TEST_F(CronThreadTest, AThousandRunsLeaveNoZombieAndEachMinuteStartsItsJobOnce) {
  // 40 seconds into the minute, so every Set below lands at :40 of the next minute.
  const auto start = LocalMoment(2024, 3, 4, 10, 0, 40);
  ManualCronClock clock(start);
  TQuorvelCronThread thread(Jobs("* * * * * /bin/true\n"), clock, {}, notes.Notify());
  thread.Resume();
  constexpr size_t kRuns = 1000;
  for (size_t run = 1; run <= kRuns; ++run) {
    // The clock only moves after run n has ended, so run n+1 can never find run n still going;
    // that is why StillRunning must stay 0.
    ASSERT_TRUE(notes.WaitFor(TCronNoteKind::Ended, 0, run)) << "run " << run;
    // Not advanced after the last run, so no 1001st start can happen before Terminate.
    if (run < kRuns) clock.Set(start + minutes(run));
  }
  thread.Terminate();
  EXPECT_EQ(notes.Count(TCronNoteKind::Started, 0), kRuns);
  EXPECT_EQ(notes.Count(TCronNoteKind::StillRunning, 0), 0u);
  // Each of the 1000 children must have been reaped, or it would still show here as a zombie.
  EXPECT_EQ(ZombieChildren(), 0);
}

TEST_F(CronThreadTest, AJobStillRunningIsNotStartedAgainButTheOthersAre) {
  const std::string release = (folder / "release").string();
  const auto start = LocalMoment(2024, 3, 4, 10, 0, 5);
  ManualCronClock clock(start);
  TQuorvelCronThread thread(
      Jobs("* * * * * /bin/sh -c \"while [ ! -e " + release + " ]; do sleep 0.05; done\"\n* * * * * /bin/true\n"), clock,
      {}, notes.Notify());
  thread.Resume();
  ASSERT_TRUE(notes.WaitFor(TCronNoteKind::Started, 0, 1));
  ASSERT_TRUE(notes.WaitFor(TCronNoteKind::Ended, 1, 1));

  // In minute 1, job 0 is still looping: job 1 must run a second time while job 0 only gets a
  // StillRunning note.
  clock.Set(start + minutes(1));
  ASSERT_TRUE(notes.WaitFor(TCronNoteKind::Ended, 1, 2)) << "the other job waited for the slow one";
  EXPECT_EQ(notes.Count(TCronNoteKind::StillRunning, 0), 1u);
  EXPECT_EQ(notes.Count(TCronNoteKind::Started, 0), 1u);

  // Creating the file lets job 0's loop finish.
  std::ofstream(release).put('x');
  ASSERT_TRUE(notes.WaitFor(TCronNoteKind::Ended, 0, 1));
  clock.Set(start + minutes(2));
  // With its first run over, job 0 is started again in minute 2.
  EXPECT_TRUE(notes.WaitFor(TCronNoteKind::Started, 0, 2)) << "not started again once the first run ended";
  thread.Terminate();
}

TEST_F(CronThreadTest, MinutesPassedWhileTheLoopWasLateAreCheckedAndEachJobRunsOnce) {
  const auto start = LocalMoment(2024, 3, 4, 10, 3, 30);
  ManualCronClock clock(start);
  // Job 0 is due only at 10:05, job 1 every minute; the loop first looks at 10:03.
  TQuorvelCronThread thread(Jobs("5 10 * * * /bin/true\n* * * * * /bin/true\n"), clock, {}, notes.Notify());
  thread.Resume();
  ASSERT_TRUE(notes.WaitFor(TCronNoteKind::Ended, 1, 1));
  ASSERT_TRUE(clock.WaitUntilChecked());
  // At 10:03, job 0 is not due, so it has no start yet.
  EXPECT_EQ(notes.Count(TCronNoteKind::Started, 0), 0u);

  // The loop next looks at 10:08: 10:04 to 10:08 are checked together.
  clock.Set(LocalMoment(2024, 3, 4, 10, 8, 10));
  ASSERT_TRUE(notes.WaitFor(TCronNoteKind::Ended, 0, 1)) << "10:05 was skipped";
  ASSERT_TRUE(notes.WaitFor(TCronNoteKind::Ended, 1, 2));
  ASSERT_TRUE(clock.WaitUntilChecked());
  // Job 1 had one start at 10:03 and one more for the 10:04 to 10:08 block, not five.
  EXPECT_EQ(notes.Count(TCronNoteKind::Started, 1), 2u) << "one run for the five minutes checked together";
  thread.Terminate();
}

TEST_F(CronThreadTest, CommandsRunWithoutAShellAndFetchesSpeakAsConfigured) {
  testing::HttpFixtureServer server;
  ASSERT_GT(server.Port(), 0);
  const fs::path script = folder / "args.sh";
  const fs::path arguments = folder / "arguments.txt";
  const fs::path injected = folder / "injected";
  // The script writes each argument it receives on a line of its own, so the file shows exactly
  // how the command line was split.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << arguments << "\n";
  // owner_all includes the execute bit the job needs.
  fs::permissions(script, fs::perms::owner_all);

  const auto start = LocalMoment(2024, 3, 4, 10, 0, 5);
  ManualCronClock clock(start);
  // Only the double quotes group words; ;, ${IFS}, $(id) and > would do something only under a
  // shell.
  TQuorvelCronThread thread(Jobs("* * * * * " + script.string() + " \"a b\" c;touch${IFS}" + injected.string() +
                                 " $(id) > out\n"
                                 "* * * * * GET " + server.Url("/status/404") + "\n"
                                 "* * * * * get " + server.Url("/") + "\n"),
                            clock, {}, notes.Notify());
  thread.Resume();
  ASSERT_TRUE(notes.WaitFor(TCronNoteKind::Ended, 0, 1));
  ASSERT_TRUE(notes.WaitFor(TCronNoteKind::Ended, 1, 1));
  ASSERT_TRUE(notes.WaitFor(TCronNoteKind::StartFailed, 2, 1)) << "lower-case get is a program name";
  thread.Terminate();

  std::ifstream in(arguments);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "a b" keeps its space as one argument, and every shell character arrives as literal text.
  EXPECT_EQ(written, "a b\nc;touch${IFS}" + injected.string() + "\n$(id)\n>\nout\n");
  // Neither the touch after ; nor the > redirection took effect.
  EXPECT_FALSE(fs::exists(injected));
  EXPECT_FALSE(fs::exists(folder / "out"));

  const std::string requests = server.Requests();
  EXPECT_NE(requests.find("GET /status/404 HTTP/1.0 | "), std::string::npos) << requests;
  // The fetch job sends these fixed browser-like headers.
  EXPECT_NE(requests.find("User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows 98)"), std::string::npos) << requests;
  EXPECT_NE(requests.find("Accept: text/html, */*"), std::string::npos) << requests;
  EXPECT_NE(requests.find("Content-Type: text/html"), std::string::npos) << requests;
  for (const TCronNote& note : notes.All())
    if (note.Job == 1 && note.Kind == TCronNoteKind::Ended) {
      EXPECT_NE(note.Detail.find("404"), std::string::npos);
    }
}

TEST_F(CronThreadTest, ASlowFetchHoldsUpNothingAndStopEndsIt) {
  testing::HttpFixtureServer server;
  ASSERT_GT(server.Port(), 0);
  const auto start = LocalMoment(2024, 3, 4, 10, 0, 5);
  ManualCronClock clock(start);
  TQuorvelCronThread thread(Jobs("* * * * * GET " + server.Url("/slow/600") + "\n* * * * * /bin/true\n"), clock, {},
                            notes.Notify());
  thread.Resume();
  ASSERT_TRUE(notes.WaitFor(TCronNoteKind::Started, 0, 1));
  ASSERT_TRUE(notes.WaitFor(TCronNoteKind::Ended, 1, 1));
  clock.Set(start + minutes(1));
  ASSERT_TRUE(notes.WaitFor(TCronNoteKind::Ended, 1, 2));
  // The second minute still finds the fetch running, while job 1 ran again beside it.
  EXPECT_EQ(notes.Count(TCronNoteKind::StillRunning, 0), 1u);

  thread.Terminate();  // returns only once the fetch has ended
  // Exactly one Ended note: the one from the fetch that Terminate cut short.
  EXPECT_EQ(notes.Count(TCronNoteKind::Ended, 0), 1u);
}

}  // namespace
}  // namespace quorvel
