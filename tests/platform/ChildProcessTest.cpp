/*
 * Tests ChildProcess against real programs and scripts. It covers arguments, working folder, piped
 * or null standard streams, and the environment (taken from the ProcessEnvironment table or given
 * outright). It also covers stopping with SIGTERM and then SIGKILL over the whole process group,
 * reset signal masks and dispositions, descriptors not handed down, start error codes, and reaping
 * on destruction or after Detach. Helpers read /proc/<pid>/stat and /proc/<pid>/status to tell
 * whether a process has ended, is a zombie, or is still our child. ShellOpenDocument is tested
 * through a recording xdg-open placed first in the table's PATH.
 */
#include "platform/ChildProcess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/ProcessEnvironment.h"
#include "platform/ShellOpen.h"
#include "ProcessTestSupport.h"

namespace quorvel::platform {
namespace {

// The current test's name, usable as one path component ("Case/1" -> "Case_1").
std::string SafeTestName() {
  // Parameterised tests are named like "Case/1"; the slash would make the TempFolder path nest one
  // folder deeper.
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ReadWholeFile;

constexpr auto kEventDeadline = 10s;

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or 0 when there is no such process.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The command name in parentheses may itself hold ')' or spaces, so the last ')' is used; the
  // state letter is two characters after it, e.g. "12 (a) b) S 1" gives 'S'. A line too short for
  // that gives 0.
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The same skip past the command name; the state letter comes next and then the parent PID.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  char state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// Gone, or at least no longer a child (nor zombie) of ours.
bool IsGoneFromUs(pid_t pid) { return ProcessState(pid) == 0 || ParentOf(pid) != ::getpid(); }
bool IsDeadOrZombie(pid_t pid) {
  // 'Z' and 'X' count as ended too, since a process that is no longer our child can stay a zombie
  // until its own parent reaps it.
  char state = ProcessState(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

// A signal-set line of /proc/<pid>/status ("SigBlk:\t0000000000010000") as a number.
uint64_t SignalMaskLine(const std::string& status, const std::string& name) {
  // A missing line gives all bits set, so a check expecting zero fails instead of passing.
  // Otherwise the 16 hex digits after "Name:\t" are parsed in base 16.
  size_t at = status.find(name + ":\t");
  return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16);
}
// Signal n is bit n-1 in these masks, e.g. SIGPIPE (13) is 0x1000.
uint64_t SignalBit(int signal) { return 1ull << (signal - 1); }

std::string ReadAll(UniqueFd& fd) {
  // Reads until end of file, so it returns only once every writer has closed the pipe, normally
  // when the child ends or closes its output.
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd.Get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

std::string ReadLine(UniqueFd& fd) {
  // One byte at a time, so nothing after the newline is taken from the pipe; the newline is
  // dropped, and at end of file the partial line is returned.
  std::string line;
  char c;
  while (::read(fd.Get(), &c, 1) == 1 && c != '\n') line += c;
  return line;
}

class TempFolder {
 public:
  TempFolder() {
    // Our PID plus the test name keeps parallel test processes and different tests out of each
    // other's folders.
    path_ = std::filesystem::temp_directory_path() /
            ("quorvel-child-" + std::to_string(::getpid()) + "-" +
             SafeTestName());
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  std::string Path() const { return path_.string(); }
  // The mode is set after writing because ofstream creates the file with default permissions; 0755
  // makes a script runnable.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0755) const {
    std::string path = (path_ / name).string();
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

 private:
  std::filesystem::path path_;
};

ChildProcessOptions Options(std::string program, std::vector<std::string> arguments = {}) {
  ChildProcessOptions options;
  options.program = std::move(program);
  options.arguments = std::move(arguments);
  return options;
}

TEST(ChildProcessTest, RunsWithArgumentsAndWorkingFolderAndIsReaped) {
  TempFolder folder;
  // The script prints its working folder, then each argument in brackets, then exits 3. This shows
  // that arguments with a space, an empty one and a quote reach the program one for one, unsplit.
  std::string script = folder.Write("show.sh", "#!/bin/sh\n/bin/pwd\nfor a in \"$@\"; do echo \"[$a]\"; done\nexit 3\n");
  ChildProcessOptions options = Options(script, {"a b", "", "c\"d"});
  options.workingFolder = folder.Path();
  options.output = StreamMode::Pipe;
  ChildProcess child;
  ASSERT_EQ(child.Start(options), 0);
  pid_t pid = child.Pid();
  EXPECT_EQ(ReadAll(child.Output()), folder.Path() + "\n[a b]\n[]\n[c\"d]\n");
  std::optional<ExitStatus> status = child.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 3);
  EXPECT_FALSE(child.Active());
  // After Wait, the PID must not remain as a zombie child of ours.
  EXPECT_TRUE(IsGoneFromUs(pid)) << "zombie left behind";
}

TEST(ChildProcessTest, StandardInputIsNullUnlessPiped) {
  ChildProcessOptions options = Options("/bin/cat");
  options.output = StreamMode::Pipe;
  ChildProcess silent;
  ASSERT_EQ(silent.Start(options), 0);
  // Without a pipe, cat reads end of file at once and writes nothing.
  EXPECT_EQ(ReadAll(silent.Output()), "");
  EXPECT_TRUE(silent.Wait(kEventDeadline));

  options.input = StreamMode::Pipe;
  ChildProcess echo;
  ASSERT_EQ(echo.Start(options), 0);
  ASSERT_EQ(::write(echo.Input().Get(), "hello", 5), 5);
  // Closing our end gives cat end of file, so it exits and ReadAll can return.
  echo.Input().Reset();
  EXPECT_EQ(ReadAll(echo.Output()), "hello");
  EXPECT_TRUE(echo.Wait(kEventDeadline));
}

TEST(ChildProcessTest, EnvironmentIsTheSnapshotOfTheTable) {
  ProcessEnvironment& table = ProcessEnvironment::Instance();
  // A variable the real environment has, taken out of the table only.
  std::string removedName = ::getenv("HOME") ? "HOME" : "PATH";
  ASSERT_NE(::getenv(removedName.c_str()), nullptr);
  // Only the table changes; getenv still has the variable. Output lacking it shows the child got
  // the table's snapshot, not the real environment.
  std::optional<std::string> removedValue = table.Get(removedName);
  table.Remove(removedName);
  table.Set("QUORVEL_TABLE_ONLY", "from the table");
  ASSERT_EQ(::getenv("QUORVEL_TABLE_ONLY"), nullptr);

  ChildProcessOptions options = Options("/usr/bin/env");
  options.output = StreamMode::Pipe;
  ChildProcess child;
  int started = child.Start(options);
  std::string output = started == 0 ? ReadAll(child.Output()) : "";
  child.Wait();
  // Restored before the main assertions, so a failure does not leave the table changed for later
  // tests.
  table.Remove("QUORVEL_TABLE_ONLY");
  if (removedValue) table.Set(removedName, *removedValue);

  ASSERT_EQ(started, 0);
  EXPECT_NE(output.find("QUORVEL_TABLE_ONLY=from the table\n"), std::string::npos) << output;
  // Checked at the start and after a newline, so a longer name ending in the same text, e.g.
  // "MYHOME=", is not mistaken for it.
  EXPECT_FALSE(output.starts_with(removedName + "=")) << output;
  EXPECT_EQ(output.find("\n" + removedName + "="), std::string::npos) << output;

  // An explicit list replaces the table entirely: env prints that one variable only.
  options.environment = std::vector<std::string>{"ONLY=this"};
  ChildProcess explicitEnvironment;
  ASSERT_EQ(explicitEnvironment.Start(options), 0);
  EXPECT_EQ(ReadAll(explicitEnvironment.Output()), "ONLY=this\n");
}

TEST(ChildProcessTest, StopKillsTheWholeGroupWhenTermIsIgnored) {
  TempFolder folder;
  // The child ignores SIGTERM, and so does the grandchild it starts (ignored signals are inherited).
  std::string script = folder.Write("stubborn.sh",
                                    "#!/bin/sh\ntrap '' TERM\n/bin/sleep 600 &\necho $!\nwhile :; do wait; done\n");
  ChildProcessOptions options = Options(script);
  options.output = StreamMode::Pipe;
  ChildProcess child;
  ASSERT_EQ(child.Start(options), 0);
  pid_t pid = child.Pid();
  // The script prints the background sleep's PID as its first line.
  pid_t grandchild = std::stoi(ReadLine(child.Output()));
  ASSERT_GT(grandchild, 0);
  // Being in the child's group is what lets a signal to the group reach the grandchild.
  EXPECT_EQ(::getpgid(grandchild), pid) << "grandchild not in the child's process group";

  // SIGTERM is ignored, so after 200 ms SIGKILL is sent, and the status must show it.
  child.Stop(200ms);
  ASSERT_TRUE(child.Status());
  EXPECT_FALSE(child.Status()->exited);
  EXPECT_EQ(child.Status()->signal, SIGKILL);
  EXPECT_TRUE(IsGoneFromUs(pid)) << "zombie left behind";
  // Polled, because the grandchild is not our child and is reaped by whoever adopts it.
  EXPECT_TRUE(Eventually([&] { return IsDeadOrZombie(grandchild); })) << "grandchild survived";
}

TEST(ChildProcessTest, StopEndsAnObedientChildWithTermOnly) {
  ChildProcess child;
  ASSERT_EQ(child.Start(Options("/bin/sleep", {"600"})), 0);
  // sleep ends on SIGTERM well within the deadline, so no SIGKILL follows.
  child.Stop(kEventDeadline);
  ASSERT_TRUE(child.Status());
  EXPECT_EQ(child.Status()->signal, SIGTERM);
}

TEST(ChildProcessTest, SignalsBlockedOrIgnoredByUsAreResetInTheChild) {
  sigset_t block, previousMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  // A blocked mask and an ignored disposition both survive fork and exec, so the child sees them
  // unless the start resets them.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previousMask), 0);
  struct sigaction ignore {}, previousPipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previousPipe);

  ChildProcess child;
  int started = child.Start(Options("/bin/sleep", {"600"}));
  // Read while sleep still runs, before our own mask and SIGPIPE handling are restored.
  std::string status = started == 0 ? ReadWholeFile("/proc/" + std::to_string(child.Pid()) + "/status") : "";
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGPIPE, &previousPipe, nullptr);

  ASSERT_EQ(started, 0);
  EXPECT_EQ(SignalMaskLine(status, "SigBlk"), 0u) << status;
  // The C library's own internal signals (32 and 33) may stay ignored; it resets them itself.
  EXPECT_EQ(SignalMaskLine(status, "SigIgn") & SignalBit(SIGPIPE), 0u) << status;
}

TEST(ChildProcessTest, InheritsNoDescriptorOfOurs) {
  // Even a descriptor opened without close-on-exec must not reach the child.
  for (bool closeOnExec : {true, false}) {
    SCOPED_TRACE(closeOnExec ? "socket opened close-on-exec" : "socket opened without close-on-exec");
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | (closeOnExec ? SOCK_CLOEXEC : 0), 0));
    ASSERT_TRUE(listener.Valid());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.Get(), 1), 0);
    socklen_t length = sizeof address;
    // Learns the port the kernel chose, so the same address can be bound again later.
    ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

    // cat echoing a line has finished loading itself (the loader briefly opens descriptors).
    ChildProcessOptions options = Options("/bin/cat");
    options.input = StreamMode::Pipe;
    options.output = StreamMode::Pipe;
    ChildProcess child;
    ASSERT_EQ(child.Start(options), 0);
    ASSERT_EQ(::write(child.Input().Get(), "ready\n", 6), 6);
    ASSERT_EQ(ReadLine(child.Output()), "ready");
    std::set<std::string> childDescriptors;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child.Pid()) + "/fd"))
      childDescriptors.insert(entry.path().filename().string());
    // Only the three standard descriptors may remain.
    EXPECT_EQ(childDescriptors, (std::set<std::string>{"0", "1", "2"}));

    // If the child still held a copy of the listener, binding the same address again would fail.
    listener.Reset();
    UniqueFd again(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(again.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << "the port is still held, by the child";
    EXPECT_EQ(::listen(again.Get(), 1), 0);
  }
}

struct StartErrorCase {
  const char* name;
  int expected;
};

class ChildProcessStartErrorTest : public ::testing::TestWithParam<StartErrorCase> {};

TEST_P(ChildProcessStartErrorTest, GivesItsOwnErrorCode) {
  TempFolder folder;
  folder.Write("plain.txt", "#!/bin/sh\nexit 0\n", 0644);
  folder.Write("garbage", "this is no program\n", 0755);
  std::filesystem::create_directories(folder.Path() + "/subfolder");
  folder.Write("good.sh", "#!/bin/sh\nexit 0\n", 0755);
  std::string name = GetParam().name;
  // "missing folder" runs the good script from an absent working folder; every other name is a
  // file or folder made above.
  ChildProcessOptions options = Options(folder.Path() + "/" + (name == "missing folder" ? "good.sh" : name));
  if (name == "missing folder") options.workingFolder = folder.Path() + "/nowhere";

  ChildProcess child;
  // Expected codes: the execute bit missing or a folder give EACCES, text without "#!" gives
  // ENOEXEC, an absent file ENOENT, and the missing working folder ENOTDIR.
  EXPECT_EQ(child.Start(options), GetParam().expected);
  EXPECT_FALSE(child.Active());
  EXPECT_FALSE(ProcessErrorText(GetParam().expected).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildProcessStartErrorTest,
                         ::testing::Values(StartErrorCase{"absent", ENOENT}, StartErrorCase{"plain.txt", EACCES},
                                           StartErrorCase{"subfolder", EACCES}, StartErrorCase{"garbage", ENOEXEC},
                                           StartErrorCase{"missing folder", ENOTDIR}),
                         [](const auto& testInfo) {
                           // Test names may hold only letters, digits and '_', so "missing folder"
                           // becomes "missing_folder" and "plain.txt" becomes "plain_txt".
                           std::string name = testInfo.param.name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(ChildProcessTest, ErrorTextsNameTheCause) {
  EXPECT_NE(ProcessErrorText(ENOENT), ProcessErrorText(EACCES));
  EXPECT_NE(ProcessErrorText(ENOTDIR), ProcessErrorText(ENOENT));
  // EPERM gives the C library's standard text.
  EXPECT_EQ(ProcessErrorText(EPERM), "Operation not permitted");
}

TEST(ChildProcessTest, DestroyingARunningChildStopsAndReapsIt) {
  pid_t pid;
  {
    ChildProcess child;
    ASSERT_EQ(child.Start(Options("/bin/sleep", {"600"})), 0);
    pid = child.Pid();
  }
  // Leaving the scope ran the destructor, which must have stopped and reaped sleep.
  EXPECT_TRUE(IsGoneFromUs(pid));
}

TEST(ChildProcessTest, DetachedChildIsReapedWhenItEnds) {
  ChildProcessOptions options = Options("/bin/cat");
  options.input = StreamMode::Pipe;
  ChildProcess child;
  ASSERT_EQ(child.Start(options), 0);
  pid_t pid = child.Pid();
  child.Detach();  // closes our end of its input, so cat ends
  EXPECT_FALSE(child.Active());
  // Reaping happens in the background, so it is polled.
  EXPECT_TRUE(Eventually([&] { return IsGoneFromUs(pid); })) << "the reaper left a zombie";
}

// Opening documents runs the desktop's opener; here a recording stand-in named xdg-open sits
// first in the PATH of the environment table.
class ShellOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessEnvironment& table = ProcessEnvironment::Instance();
    previousPath_ = table.Get("PATH");
    opened_ = folder_.Path() + "/opened.txt";
    std::filesystem::create_directories(folder_.Path() + "/bin");
    folder_.Write("bin/xdg-open", "#!/bin/sh\necho \"$@\" > '" + opened_ + "'\nexit ${OPENER_EXIT:-0}\n");
    // Falls back to /usr/bin:/bin when the table has no PATH.
    table.Set("PATH", folder_.Path() + "/bin:" + previousPath_.value_or("/usr/bin:/bin"));
  }
  void TearDown() override {
    ProcessEnvironment::Instance().Remove("OPENER_EXIT");
    if (previousPath_) ProcessEnvironment::Instance().Set("PATH", *previousPath_);
  }

  TempFolder folder_;
  std::optional<std::string> previousPath_;
  std::string opened_;
};

TEST_F(ShellOpenTest, DocumentsAndUrlsGoToTheOpener) {
  std::string page = folder_.Write("index.html", "<html></html>", 0755);  // execute bit as on removable media
  // A result above kShellOpenErrorLimit means success. The page goes to the opener despite its
  // execute bit, and the opener receives only the page path, not "--ignored".
  EXPECT_GT(ShellOpenDocument(page, "--ignored"), kShellOpenErrorLimit);
  EXPECT_EQ(ReadWholeFile(opened_), page + "\n");

  // A relative name is found in the given folder and passed on as the full path.
  EXPECT_GT(ShellOpenDocument("index.html", "", folder_.Path()), kShellOpenErrorLimit);
  EXPECT_EQ(ReadWholeFile(opened_), page + "\n");

  // A URL reaches the opener unchanged, spaces and '&' included.
  EXPECT_GT(ShellOpenDocument("http://127.0.0.1:8080/a b?x=1&y=2"), kShellOpenErrorLimit);
  EXPECT_EQ(ReadWholeFile(opened_), "http://127.0.0.1:8080/a b?x=1&y=2\n");
}

TEST_F(ShellOpenTest, ProgramsRunDirectlyWithTheirArguments) {
  std::string output = folder_.Path() + "/program.txt";
  // The tool writes to a .tmp file and renames it, so the polled file appears complete at once.
  std::string program = folder_.Write(
      "tool.sh", "#!/bin/sh\n{ /bin/pwd; for a in \"$@\"; do echo \"[$a]\"; done; } > '" + output + ".tmp'\n/bin/mv '" +
                     output + ".tmp' '" + output + "'\n");
  std::filesystem::create_directories(folder_.Path() + "/work");
  // Here a name ending in .exe runs tool.sh in the same folder directly. The parameters split like
  // a command line: "a b" stays one argument and ';' is plain text.
  EXPECT_GT(ShellOpenDocument(folder_.Path() + "/tool.exe", "\"a b\" c;rm", folder_.Path() + "/work"),
            kShellOpenErrorLimit);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(output); }));
  EXPECT_EQ(ReadWholeFile(output), folder_.Path() + "/work\n[a b]\n[c;rm]\n");
  // Running a program must not involve the opener.
  EXPECT_FALSE(std::filesystem::exists(opened_));
}

TEST_F(ShellOpenTest, FailuresGiveShellErrorNumbers) {
  EXPECT_EQ(ShellOpenDocument(folder_.Path() + "/absent.html"), kShellErrorFileNotFound);
  EXPECT_EQ(ShellOpenDocument(""), kShellErrorFileNotFound);
  // A failing opener gives kShellErrorNoAssociation.
  ProcessEnvironment::Instance().Set("OPENER_EXIT", "3");
  EXPECT_EQ(ShellOpenDocument(folder_.Write("doc.pdf", "%PDF", 0644)), kShellErrorNoAssociation);
}

}  // namespace
}  // namespace quorvel::platform
