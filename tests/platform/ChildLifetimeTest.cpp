// What becomes of our children when the program ends without stopping them. The parent is the
// helper program child_parent_helper, killed with SIGKILL; it starts its child from a thread that
// has ended by then, as a retired connection worker would have.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/ChildProcess.h"
#include "platform/EngineRecords.h"
#include "ProcessTestSupport.h"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ReadWholeFile;
namespace fs = std::filesystem;

constexpr auto kEventDeadline = 15s;
// Short, so that an engine that never stops is killed soon; the tests do not depend on it.
constexpr auto kShortStopTimeout = 300ms;

std::string ReadLine(UniqueFd& fd) {
  std::string line;
  char c;
  while (::read(fd.Get(), &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// A cat (or anything echoing) answers a line: it has received no signal that ends it.
bool Answers(ChildProcess& child) {
  return ::write(child.Input().Get(), "ping\n", 5) == 5 && ReadLine(child.Output()) == "ping";
}

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-lifetime-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }
  std::string Script(const std::string& name, const std::string& text) const {
    std::string path = path_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
    return path;
  }

 private:
  std::string path_;
};

// More SIGTERMs than any test sends.
constexpr int kNeverStops = 1000;

// A stand-in engine: answers one line, then runs until its limit of SIGTERMs is reached. Each
// SIGTERM it receives is noted as "term" in <script>.log, its end as "clean shutdown".
// An engine that shuts down cleanly on its termsToStop-th SIGTERM. When a multi-threaded program
// dies, the kernel may send the death signal once for each of its threads that the child is
// handed to in turn; so after the first, further signals count only once "<script>.armed" exists.
std::string EngineScript(const Scratch& scratch, int termsToStop) {
  return scratch.Script("engine-" + std::to_string(termsToStop) + ".sh",
                        "#!/bin/sh\n"
                        "n=0\n"
                        "trap 'if [ $n -eq 0 ] || [ -e \"$0.armed\" ]; then n=$((n+1)); echo term >> \"$0.log\"; "
                        "kill $! 2>/dev/null; if [ $n -ge " + std::to_string(termsToStop) +
                            " ]; then echo clean shutdown >> \"$0.log\"; kill $! 2>/dev/null; exit 0; fi; fi' TERM\n"
                            "read line\n"
                            "echo \"$line\"\n"
                            "while :; do /bin/sleep 600 & wait $!; done\n");
}

// A pidfd for a process that need not be our child: readable once it has ended.
UniqueFd PidFdOf(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool HasEnded(const UniqueFd& pidFd, std::chrono::milliseconds timeout) {
  pollfd entry{pidFd.Get(), POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
}

// child_parent_helper with its one child.
class KilledParent {
 public:
  ~KilledParent() {
    if (!childFd_.Valid()) return;
    // A child a failed test left running.
    ::syscall(SYS_pidfd_send_signal, childFd_.Get(), SIGKILL, nullptr, 0);
    // What it started: the kernel's signal reaches the child only, and its group id stays taken
    // while a member lives.
    ::kill(-child_, SIGKILL);
  }

  // The child's PID once it runs and has outlived the thread that started it; 0 otherwise.
  pid_t Start(const std::string& lifetime, const std::string& notesFolder, const std::string& projectId,
              const std::string& program) {
    ChildProcessOptions options;
    options.program = QUORVEL_CHILD_PARENT_HELPER;
    options.arguments = {lifetime, notesFolder, projectId, program};
    options.output = StreamMode::Pipe;
    if (helper_.Start(options) != 0) return 0;
    std::string line = ReadLine(helper_.Output());
    child_ = line.empty() ? 0 : std::atoi(line.c_str());
    if (child_ > 0) childFd_ = PidFdOf(child_);
    return childFd_.Valid() ? child_ : 0;
  }
  // How the helper ended, for messages when it did not start its child.
  std::string HelperEnd() {
    std::optional<ExitStatus> status = helper_.Wait(kEventDeadline);
    return status ? "helper ended with " + std::to_string(status->exited ? status->code : -status->signal) : "";
  }

  void Kill() {
    ::kill(helper_.Pid(), SIGKILL);
    helper_.Wait();
  }
  pid_t Child() const { return child_; }
  const UniqueFd& ChildFd() const { return childFd_; }

  // Waits, within the deadline, for the child to end; how long it took goes to elapsed.
  bool ChildEnds(std::chrono::milliseconds& elapsed) const {
    auto start = std::chrono::steady_clock::now();
    bool ended = HasEnded(childFd_, std::chrono::duration_cast<std::chrono::milliseconds>(kEventDeadline));
    elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return ended;
  }

 private:
  ChildProcess helper_;
  pid_t child_ = 0;
  UniqueFd childFd_;
};

struct DeathSignalCase {
  const char* name;
  ChildLifetime lifetime;
  int signal;
};
void PrintTo(const DeathSignalCase& test, std::ostream* out) { *out << test.name; }

class DeathSignalTest : public ::testing::TestWithParam<DeathSignalCase> {};

TEST_P(DeathSignalTest, TheChildIsToldTheSignalOfOurEnd) {
  Scratch scratch;
  ChildProcessOptions options;
  options.program = QUORVEL_CHILD_PARENT_HELPER;
  options.arguments = {"--death-signal"};
  options.output = StreamMode::Pipe;
  options.lifetime = GetParam().lifetime;
  options.engine = {"death-signal", "", scratch.Path()};
  ChildProcess child;
  ASSERT_EQ(child.Start(options), 0);
  EXPECT_EQ(ReadLine(child.Output()), std::to_string(GetParam().signal));
  std::optional<ExitStatus> status = child.Wait(kEventDeadline);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited && status->code == 0);
}

INSTANTIATE_TEST_SUITE_P(Lifetimes, DeathSignalTest,
                         ::testing::Values(DeathSignalCase{"EndsWithProgram", ChildLifetime::EndsWithProgram, SIGKILL},
                                           DeathSignalCase{"Engine", ChildLifetime::Engine, SIGTERM},
                                           DeathSignalCase{"OutlivesProgram", ChildLifetime::OutlivesProgram, 0}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct KilledParentCase {
  const char* name;
  const char* lifetime;
  bool signalledByTest;  // the child still runs after the kill: the test asks it to stop
  const char* log;       // what the child noted
};
void PrintTo(const KilledParentCase& test, std::ostream* out) { *out << test.name; }

class KilledParentTest : public ::testing::TestWithParam<KilledParentCase> {};

// The helper checks that the child outlived the end of the thread that started it; here the
// program's end reaches it all the same.
TEST_P(KilledParentTest, TheChildOutlivesItsStartingThreadAndMeetsItsLifetimeWhenTheProgramIsKilled) {
  const KilledParentCase& test = GetParam();
  Scratch scratch;
  std::string program = EngineScript(scratch, 1);
  KilledParent parent;
  ASSERT_GT(parent.Start(test.lifetime, scratch.Path(), "killed-parent", program), 0) << parent.HelperEnd();

  parent.Kill();
  // Any death signal was sent before the helper could be reaped, so ours comes second.
  if (test.signalledByTest) {
    ASSERT_EQ(::syscall(SYS_pidfd_send_signal, parent.ChildFd().Get(), SIGTERM, nullptr, 0), 0);
  }
  std::chrono::milliseconds elapsed{};
  ASSERT_TRUE(parent.ChildEnds(elapsed)) << "the child outlived the program";
  RecordProperty("ChildEndedAfterMs", static_cast<int>(elapsed.count()));
  EXPECT_EQ(ReadWholeFile(program + ".log"), test.log);
}

INSTANTIATE_TEST_SUITE_P(
    Lifetimes, KilledParentTest,
    ::testing::Values(KilledParentCase{"RequestIsKilled", "request", false, ""},
                      KilledParentCase{"EngineIsAskedToStop", "engine", false, "term\nclean shutdown\n"},
                      KilledParentCase{"OutlivingChildRuns", "outlives", true, "term\nclean shutdown\n"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct LeftBehindCase {
  const char* name;
  int termsToStop;
  std::chrono::milliseconds stopTimeout;
  EngineLeftBehindOutcome outcome;
  const char* log;  // what the engine noted in all; nullptr: anything but a clean shutdown
};
void PrintTo(const LeftBehindCase& test, std::ostream* out) { *out << test.name; }

class EngineLeftBehindTest : public ::testing::TestWithParam<LeftBehindCase> {};

TEST_P(EngineLeftBehindTest, TheNextStartFindsItFromItsNoteAndStopsIt) {
  const LeftBehindCase& test = GetParam();
  Scratch scratch;
  const std::string project = "left-behind";
  std::string program = EngineScript(scratch, test.termsToStop);
  KilledParent parent;
  ASSERT_GT(parent.Start("engine", scratch.Path(), project, program), 0) << parent.HelperEnd();
  std::string note = EngineRecordFolder(project, scratch.Path()) + "/" + EngineRecordFileName(parent.Child());
  ASSERT_TRUE(fs::exists(note));

  parent.Kill();
  ASSERT_TRUE(Eventually([&] { return ReadWholeFile(program + ".log").starts_with("term\n"); }))
      << "the engine was not asked to stop when the program was killed";
  // Any repeat of the kernel's signal has been sent (the helper is reaped) and is let go by now.
  std::this_thread::sleep_for(200ms);
  std::ofstream(program + ".armed").flush();
  if (test.termsToStop == 1) {
    ASSERT_TRUE(HasEnded(parent.ChildFd(), kEventDeadline));
  }
  EXPECT_TRUE(fs::exists(note)) << "a killed copy cannot remove its notes";
  EXPECT_TRUE(StopEnginesLeftBehind("another project", scratch.Path(), test.stopTimeout).empty());

  std::vector<EngineLeftBehind> found = StopEnginesLeftBehind(project, scratch.Path(), test.stopTimeout);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].outcome, test.outcome);
  EXPECT_EQ(found[0].record.pid, parent.Child());
  EXPECT_EQ(found[0].record.program, program);
  EXPECT_EQ(found[0].record.dataFolder, scratch.Path() + "/data");
  std::string line = DescribeEngineLeftBehind(found[0]);
  EXPECT_NE(line.find(program + " (process " + std::to_string(parent.Child())), std::string::npos) << line;
  EXPECT_TRUE(HasEnded(parent.ChildFd(), 0ms)) << "still running after it was stopped";
  EXPECT_FALSE(fs::exists(note));
  std::string log = ReadWholeFile(program + ".log");
  if (test.log) {
    EXPECT_EQ(log, test.log);
  } else {
    EXPECT_EQ(log.find("clean shutdown"), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engines, EngineLeftBehindTest,
    ::testing::Values(
        LeftBehindCase{"EndedOnTheKernelsSignal", 1, kEventDeadline, EngineLeftBehindOutcome::Gone, "term\nclean shutdown\n"},
        LeftBehindCase{"StopsOnTheNextSignal", 2, kEventDeadline, EngineLeftBehindOutcome::Stopped,
                       "term\nterm\nclean shutdown\n"},
        LeftBehindCase{"IgnoresTheSignalAndIsKilled", kNeverStops, kShortStopTimeout, EngineLeftBehindOutcome::Killed,
                       nullptr}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct NoteCase {
  const char* name;
  std::function<void(EngineRecord&)> change;
  EngineLeftBehindOutcome outcome;
  bool noteStays;
  bool processSurvives;
};
void PrintTo(const NoteCase& test, std::ostream* out) { *out << test.name; }

class EngineNoteIdentityTest : public ::testing::TestWithParam<NoteCase> {};

// A live process of ours (cat) and a note about it, changed as the case says.
TEST_P(EngineNoteIdentityTest, OnlyTheProcessTheNoteDescribesIsStopped) {
  const NoteCase& test = GetParam();
  Scratch scratch;
  const std::string project = "identity";
  ChildProcess deadOwner;
  ASSERT_EQ(deadOwner.Start(ChildProcessOptions{.program = "/bin/true"}), 0);
  pid_t deadOwnerPid = deadOwner.Pid();
  deadOwner.Wait();

  ChildProcessOptions options{.program = "/bin/cat", .input = StreamMode::Pipe, .output = StreamMode::Pipe};
  ChildProcess process;
  ASSERT_EQ(process.Start(options), 0);
  EngineRecord record;
  record.program = "/bin/cat";
  record.executable = ProcessExecutable(process.Pid());
  record.pid = process.Pid();
  record.startTime = ProcessStartTime(process.Pid()).value_or(0);
  record.bootId = BootId();
  record.ownerPid = deadOwnerPid;
  record.ownerStartTime = 1;
  ASSERT_FALSE(record.executable.empty());
  ASSERT_FALSE(record.bootId.empty());
  test.change(record);
  std::string note = EngineRecordFolder(project, scratch.Path()) + "/" + EngineRecordFileName(process.Pid());
  std::ofstream(note) << EngineRecordText(record);

  std::vector<EngineLeftBehind> found = StopEnginesLeftBehind(project, scratch.Path(), kEventDeadline);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].outcome, test.outcome);
  EXPECT_EQ(fs::exists(note), test.noteStays);
  if (test.processSurvives) {
    EXPECT_TRUE(Answers(process)) << "a process the note does not describe was signalled";
  } else {
    std::optional<ExitStatus> status = process.Wait(kEventDeadline);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGTERM);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Notes, EngineNoteIdentityTest,
    ::testing::Values(
        NoteCase{"ExactlyThatProcess", [](EngineRecord&) {}, EngineLeftBehindOutcome::Stopped, false, false},
        NoteCase{"AnotherStartTime", [](EngineRecord& r) { r.startTime += 1; }, EngineLeftBehindOutcome::Gone, false, true},
        NoteCase{"AnotherExecutable", [](EngineRecord& r) { r.executable = "/usr/sbin/mariadbd"; },
                 EngineLeftBehindOutcome::Gone, false, true},
        NoteCase{"AnotherBoot", [](EngineRecord& r) { r.bootId = "00000000-0000-0000-0000-000000000000"; },
                 EngineLeftBehindOutcome::Gone, false, true},
        NoteCase{"ItsCopyStillRuns",
                 [](EngineRecord& r) {
                   r.ownerPid = ::getpid();
                   r.ownerStartTime = ProcessStartTime(::getpid()).value_or(0);
                 },
                 EngineLeftBehindOutcome::OwnerRunning, true, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(EngineNoteTest, NotesOfEndedEnginesAndUnreadableNotesAreRemoved) {
  Scratch scratch;
  const std::string project = "ended";
  ChildProcess ended;
  ASSERT_EQ(ended.Start(ChildProcessOptions{.program = "/bin/true"}), 0);
  EngineRecord record;
  record.program = "/bin/true";
  record.pid = ended.Pid();
  record.startTime = ProcessStartTime(ended.Pid()).value_or(0);
  record.executable = "/usr/bin/true";
  record.bootId = BootId();
  ended.Wait();
  std::string folder = EngineRecordFolder(project, scratch.Path());
  std::ofstream(folder + "/" + EngineRecordFileName(record.pid)) << EngineRecordText(record);
  std::ofstream(folder + "/" + EngineRecordFileName(1)) << "PID=1\n";

  std::vector<EngineLeftBehind> found = StopEnginesLeftBehind(project, scratch.Path(), kShortStopTimeout);
  ASSERT_EQ(found.size(), 1u) << "an unreadable note names no engine";
  EXPECT_EQ(found[0].outcome, EngineLeftBehindOutcome::Gone);
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(EngineNoteTest, TheNoteLastsAsLongAsTheEngine) {
  Scratch scratch;
  ChildProcessOptions options;
  options.program = "/bin/sleep";
  options.arguments = {"600"};
  options.lifetime = ChildLifetime::Engine;
  options.engine = {"notes/../of a project", scratch.Path() + "/db", scratch.Path()};
  std::string folder = EngineRecordFolder(options.engine.projectId, scratch.Path());
  EXPECT_EQ(fs::path(folder).parent_path(), fs::path(scratch.Path()) / "engines");
  EXPECT_EQ(fs::path(folder).filename().string().size(), 40u) << "the project id entered the path";

  ChildProcess engine;
  ASSERT_EQ(engine.Start(options), 0);
  std::string note = folder + "/" + EngineRecordFileName(engine.Pid());
  std::optional<EngineRecord> record = ParseEngineRecord(ReadWholeFile(note));
  ASSERT_TRUE(record) << ReadWholeFile(note);
  EXPECT_EQ(record->program, "/bin/sleep");
  EXPECT_EQ(record->pid, engine.Pid());
  EXPECT_EQ(record->startTime, ProcessStartTime(engine.Pid()).value_or(0));
  EXPECT_EQ(record->executable, ProcessExecutable(engine.Pid()));
  EXPECT_EQ(record->executable, fs::canonical("/bin/sleep").string()) << "the executable is noted after the exec";
  EXPECT_EQ(record->bootId, BootId());
  EXPECT_EQ(record->dataFolder, scratch.Path() + "/db");
  EXPECT_EQ(record->ownerPid, ::getpid());
  EXPECT_EQ(fs::status(note).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  engine.Stop();
  EXPECT_FALSE(fs::exists(note)) << "a normal stop leaves its note";

  // Ended by itself (cat at the end of its input), and reaped by its owner or by the background
  // reaper.
  options.program = "/bin/cat";
  options.arguments = {};
  options.input = StreamMode::Pipe;
  ChildProcess ending;
  ASSERT_EQ(ending.Start(options), 0);
  note = folder + "/" + EngineRecordFileName(ending.Pid());
  EXPECT_TRUE(fs::exists(note));
  ending.Input().Reset();
  EXPECT_TRUE(ending.Wait(kEventDeadline));
  EXPECT_FALSE(fs::exists(note));

  ChildProcess detached;
  ASSERT_EQ(detached.Start(options), 0);
  note = folder + "/" + EngineRecordFileName(detached.Pid());
  EXPECT_TRUE(fs::exists(note));
  detached.Detach();  // closes its input: cat ends
  EXPECT_TRUE(Eventually([&] { return !fs::exists(note); }));

  options.engine.projectId.clear();
  ChildProcess nameless;
  EXPECT_EQ(nameless.Start(options), EINVAL);
  EXPECT_FALSE(nameless.Active());
}

TEST(EngineRecordTest, TextRoundTripsAndIncompleteNotesAreRefused) {
  EngineRecord record;
  record.program = "/opt/db=1/bin/mariadbd";
  record.executable = "/opt/db=1/bin/mariadbd";
  record.pid = 4242;
  record.startTime = 18446744073709551615u;
  record.bootId = "0f1e2d3c-aaaa-bbbb-cccc-ddddeeeeffff";
  record.dataFolder = "/home/u/My Data";
  record.ownerPid = 77;
  record.ownerStartTime = 12;
  std::optional<EngineRecord> parsed = ParseEngineRecord(EngineRecordText(record));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->program, record.program);
  EXPECT_EQ(parsed->executable, record.executable);
  EXPECT_EQ(parsed->pid, record.pid);
  EXPECT_EQ(parsed->startTime, record.startTime);
  EXPECT_EQ(parsed->bootId, record.bootId);
  EXPECT_EQ(parsed->dataFolder, record.dataFolder);
  EXPECT_EQ(parsed->ownerPid, record.ownerPid);
  EXPECT_EQ(parsed->ownerStartTime, record.ownerStartTime);

  const std::string complete = "Program=/x\nPID=5\nStartTime=9\nBootID=b\n";
  ASSERT_TRUE(ParseEngineRecord(complete));
  for (const std::string& bad : {std::string(), std::string("PID=5\nStartTime=9\nBootID=b\n"),
                                 std::string("Program=/x\nStartTime=9\nBootID=b\n"), std::string("Program=/x\nPID=5\nBootID=b\n"),
                                 std::string("Program=/x\nPID=5\nStartTime=9\n"), complete + "PID=0\n", complete + "PID=-5\n",
                                 complete + "PID=5x\n", complete + "StartTime=\n", complete + "OwnerPID=me\n"}) {
    EXPECT_FALSE(ParseEngineRecord(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvel::platform
