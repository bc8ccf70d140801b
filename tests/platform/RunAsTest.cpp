/*
 * Tests the layer that starts a program under another account through sudo or su. Table cases
 * check the pure helpers: environment filtering, argument building, system program lookup, failure
 * classification and parsing of service listings. The process tests need root and the prepared
 * test accounts. They run helper copies that the other accounts can reach, let the identity helper
 * write what it saw into a world-writable temporary folder, and read that file back. The last test
 * runs a client as an unprivileged account while a second thread reads every process's command
 * line and environment, looking for the password.
 */
#include "platform/RunAs.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/ReachableCopy.h"

#include "platform/AdminRights.h"
#include "platform/ChildProcess.h"
#include "platform/CommandLine.h"
#include "platform/ProcessEnvironment.h"
#include "platform/Strings.h"
#include "platform/SystemServices.h"
#include "ProcessTestSupport.h"

namespace quorvel::platform {
namespace {

// The helpers, copied where the other accounts can run them.
const std::string& IdentityHelper() {
  // The copy is made once, on the first call, and every later test reuses it; the function-local
  // static holds the path for the whole run.
  static const std::string path = quorvel::testing::ReachableCopies::Of(QUORVEL_IDENTITY_HELPER);
  return path;
}
const std::string& RunAsClient() {
  static const std::string path = quorvel::testing::ReachableCopies::Of(QUORVEL_RUN_AS_CLIENT);
  return path;
}


namespace fs = std::filesystem;
using testing::ReadWholeFile;

// These accounts and the password file exist only on a prepared machine; the tests that need them
// skip when getpwnam or the file check finds nothing.
constexpr const char* kTestUser = "quorvel-test";
constexpr const char* kRunAsUser = "quorvel-runas";
constexpr const char* kPasswordFile = "/home/quorvel-test/runas-password";

// Returns nullopt when getpwnam knows no such account; the root-only tests use this to decide
// whether to skip.
std::optional<uid_t> UidOf(const std::string& user) {
  struct passwd* entry = ::getpwnam(user.c_str());
  if (!entry) return std::nullopt;
  return entry->pw_uid;
}

// A folder both test accounts may write into, removed with what they left.
class SharedFolder {
 public:
  // mkdtemp fills in the XXXXXX inside the buffer and returns that same buffer, so path_ copies it
  // before pattern goes out of scope. Mode 0777 lets the run-as account, and not only the test
  // process, create files such as "who" here.
  SharedFolder() {
    char pattern[] = "/tmp/quorvel-runas-XXXXXX";
    path_ = ::mkdtemp(pattern);
    ::chmod(path_.c_str(), 0777);
  }
  // Removes the folder together with every file the helper or the client left in it.
  ~SharedFolder() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Keeps only the lines that begin with prefix, with the prefix cut off. Example: "arg:a
// b\nuid=5\narg:-u" with prefix "arg:" gives {"a b", "-u"}.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  for (const std::string& line : SplitString(text, '\n')) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

// entries is the input environment and untrusted lists the folders whose PATH entries must be
// removed. expected is the exact output, in order.
struct EnvironmentCase {
  const char* name;
  std::vector<std::string> entries;
  std::vector<std::string> untrusted;
  std::vector<std::string> expected;
};

TEST(CleanRunAsEnvironment, DropsLoaderVariablesAndUntrustedPathEntries) {
  // The expectations cover several rules. A PATH entry goes when it lies under an untrusted
  // folder, matched by whole path component, so /media/cdrom survives /media/cd/. Relative and
  // empty entries go, only the first PATH counts, and entries without a name go. PATH=kSafePath is
  // appended when no PATH survives or none was given.
  const std::vector<EnvironmentCase> cases = {
      {"loader variables go, others stay",
       {"LD_PRELOAD=/media/cd/evil.so", "LD_LIBRARY_PATH=/media/cd/dlls", "LD_AUDIT=x", "HOME=/home/u", "PATH=/usr/bin"},
       {},
       {"HOME=/home/u", "PATH=/usr/bin"}},
      {"interpreter start-up variables go",
       {"BASH_ENV=/media/cd/x.sh", "ENV=/media/cd/x.sh", "PERL5OPT=-Mevil", "PYTHONPATH=/media/cd", "LANG=C.UTF-8",
        "PATH=/usr/bin"},
       {},
       {"LANG=C.UTF-8", "PATH=/usr/bin"}},
      {"the program's folders leave PATH",
       {"PATH=/media/cd/dlls:/media/cd/activex:/usr/local/bin:/usr/bin:/media/cd"},
       {"/media/cd"},
       {"PATH=/usr/local/bin:/usr/bin"}},
      {"a folder that only begins like an untrusted one stays",
       {"PATH=/media/cdrom/bin:/media/cd/bin"},
       {"/media/cd/"},
       {"PATH=/media/cdrom/bin"}},
      {"relative and empty entries (the current folder) go",
       {"PATH=:bin:./tools:/usr/bin:"},
       {},
       {"PATH=/usr/bin"}},
      {"nothing left: the safe default", {"PATH=/media/cd/dlls"}, {"/media/cd"}, {std::string("PATH=") + kSafePath}},
      {"no PATH at all: the safe default", {"HOME=/root"}, {}, {"HOME=/root", std::string("PATH=") + kSafePath}},
      {"a second PATH is not a way round the first", {"PATH=/usr/bin", "PATH=/media/cd"}, {}, {"PATH=/usr/bin"}},
      {"entries without a name go", {"=x", "NOEQUALS", "A=1"}, {}, {"A=1", std::string("PATH=") + kSafePath}},
  };
  for (const EnvironmentCase& c : cases) {
    EXPECT_EQ(CleanRunAsEnvironment(c.entries, c.untrusted), c.expected) << c.name;
  }
}

TEST(RunAsArguments, ProgramAndArgumentsStaySeparateAndAfterTheEndOfOptions) {
  // These arguments would be misread by a shell: an option-like -u, a space, a command
  // substitution, a broken quote and an empty string. Each must arrive unchanged.
  const std::vector<std::string> arguments = {"-u", "a b", "$(id)", "'; rm -rf /", ""};
  struct Case {
    RunAsTool tool;
    std::vector<std::string> head;
  };
  // The fixed start of argv for each tool. The element right after the head is the inline script
  // that -c runs.
  const std::vector<Case> cases = {
      {RunAsTool::Sudo, {"/usr/bin/sudo", "-S", "-k", "-p", "PROMPT", "-u", "bob", "--", "/bin/sh", "-c"}},
      {RunAsTool::Su, {"/usr/bin/su", "-s", "/bin/sh", "-c"}},
  };
  for (const Case& c : cases) {
    std::string toolPath = c.tool == RunAsTool::Sudo ? "/usr/bin/sudo" : "/usr/bin/su";
    std::vector<std::string> argv = RunAsArguments(c.tool, toolPath, "bob", "PROMPT", "START", "/opt/x/setup", arguments);
    // Requiring at least one element past the head keeps argv[c.head.size()] below in range.
    ASSERT_GE(argv.size(), c.head.size() + 1);
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), argv.begin())) << toolPath;
    // The tail: marker, program, then every argument as it was given, none of them in the script.
    std::vector<std::string> tail(argv.end() - static_cast<long>(arguments.size()) - 2, argv.end());
    std::vector<std::string> expectedTail = {"START", "/opt/x/setup"};
    expectedTail.insert(expectedTail.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(tail, expectedTail) << toolPath;
    const std::string& script = argv[c.head.size()];
    // The program path must not appear in the script text: it reaches the shell only as a separate
    // argument after the START marker.
    EXPECT_EQ(script.find("setup"), std::string::npos);
    if (c.tool == RunAsTool::Su) {
      // su's options end before the user name: "-u" after it is the program's, not su's.
      EXPECT_EQ(argv[c.head.size() + 1], "--");
      EXPECT_EQ(argv[c.head.size() + 2], "bob");
    }
  }
}

// A fake sudo placed first in PATH must not be what FindSystemProgram returns with its default
// folders. When that folder is listed explicitly, the fake is found. A name with a path part, or a
// name that is not there, gives an empty string.
TEST(FindSystemProgram, LooksInTheSystemFoldersNeverInPath) {
  SharedFolder medium;
  std::string fake = medium.File("sudo");
  { std::ofstream(fake) << "#!/bin/sh\nexit 0\n"; }
  ::chmod(fake.c_str(), 0755);
  std::optional<std::string> savedPath = ProcessEnvironment::Instance().Get("PATH");
  // PATH is put back right after the lookup so later tests see it again. If PATH was unset, it
  // comes back as an empty value.
  ProcessEnvironment::Instance().Set("PATH", medium.Path() + ":" + savedPath.value_or(""));
  std::string found = FindSystemProgram("sudo");
  ProcessEnvironment::Instance().Set("PATH", savedPath.value_or(""));
  EXPECT_NE(found, fake);
  EXPECT_EQ(SearchProgram("sudo", medium.Path()), fake);  // what a PATH search would have taken
  EXPECT_EQ(FindSystemProgram("sudo", {medium.Path()}), fake);
  EXPECT_EQ(FindSystemProgram("../sudo", {medium.Path()}), "");
  EXPECT_EQ(FindSystemProgram("missing-tool", {medium.Path()}), "");
}

// The message together with passwordSent picks the code. A refused password gives
// kRunAsAuthenticationFailed; messages about permission or an unknown account give
// kRunAsNotAllowed.
TEST(ClassifyRunAsFailure, TellsARefusedPasswordFromARefusedRun) {
  struct Case {
    const char* text;
    bool passwordSent;
    int expected;
  };
  const std::vector<Case> cases = {
      {"Sorry, try again.\nsudo: no password was provided\nsudo: 1 incorrect password attempt", true,
       kRunAsAuthenticationFailed},
      {"su: Authentication failure", true, kRunAsAuthenticationFailed},
      {"Sorry, user bob is not allowed to execute '/bin/sh -c ...' as alice on host.", true, kRunAsNotAllowed},
      {"bob is not in the sudoers file.", true, kRunAsNotAllowed},
      {"sudo: unknown user nobody2", false, kRunAsNotAllowed},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyRunAsFailure(c.text, c.passwordSent), c.expected) << c.text;
}

TEST(ParseServiceUnits, ReadsServiceLinesAndSkipsTheRest) {
  // The input mixes list-units lines that have a leading marker or '*', a non-service unit, junk,
  // a blank line and a CRLF ending. Only the four .service lines must survive, with the .service
  // suffix removed and the inner spaces of the description kept.
  const std::string text =
      "cron.service          loaded    active   running Regular background program processing daemon\n"
      "\xE2\x97\x8F mariadb.service loaded failed failed  MariaDB 10.11.6 database server\n"
      "nothing.service       not-found inactive dead    nothing.service\n"
      "dev-sda.device        loaded    active   plugged /dev/sda\n"
      "garbage\n"
      "\n"
      "* tomcat10.service    masked    inactive dead    tomcat10.service\r\n";
  std::vector<ServiceUnit> units = ParseServiceUnits(text);
  struct Expected {
    const char* name;
    const char* load;
    const char* active;
    const char* sub;
    const char* description;
  };
  const std::vector<Expected> expected = {
      {"cron", "loaded", "active", "running", "Regular background program processing daemon"},
      {"mariadb", "loaded", "failed", "failed", "MariaDB 10.11.6 database server"},
      {"nothing", "not-found", "inactive", "dead", "nothing.service"},
      {"tomcat10", "masked", "inactive", "dead", "tomcat10.service"},
  };
  ASSERT_EQ(units.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(units[i].name, expected[i].name);
    EXPECT_EQ(units[i].load, expected[i].load);
    EXPECT_EQ(units[i].active, expected[i].active);
    EXPECT_EQ(units[i].sub, expected[i].sub);
    EXPECT_EQ(units[i].description, expected[i].description);
  }
}

TEST(ListServiceUnits, AnswersOnlyWhenSystemdRuns) {
  // Whether /run/systemd/system exists decides whether a listing is expected. When a listing comes
  // back, the test requires it to be non-empty.
  bool systemdRuns = fs::exists("/run/systemd/system");
  std::optional<std::vector<ServiceUnit>> units = ListServiceUnits();
  EXPECT_EQ(units.has_value(), systemdRuns);
  if (units) {
    EXPECT_FALSE(units->empty());
  }
}

TEST(AdminRights, RootIsAdministratorAndTheTestUserIsNot) {
  // Group and account checks only hold for root, so the test skips for any other effective user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_TRUE(HasAdminRights());
  EXPECT_TRUE(InGroup("root"));
  EXPECT_FALSE(InGroup("no-such-group-quorvel"));
  EXPECT_TRUE(AccountExists("root"));
  EXPECT_FALSE(AccountExists("no-such-user-quorvel"));
  EXPECT_EQ(CurrentUserName(), "root");
}

// Root needs no password to run a program as another account: the password given is then never
// typed anywhere, so the program does not find it waiting on its input.
TEST(RunAsProcess, RootRunsAsAnotherAccountWithoutTypingThePassword) {
  if (::geteuid() != 0 || !UidOf(kRunAsUser)) GTEST_SKIP() << "needs root and the account made by scripts/setup.sh test";
  for (RunAsTool tool : {RunAsTool::Sudo, RunAsTool::Su}) {
    // A tool missing from the system folders is passed over instead of failing the test.
    if (FindSystemProgram(tool == RunAsTool::Sudo ? "sudo" : "su").empty()) continue;
    SharedFolder folder;
    RunAsOptions options;
    options.tool = tool;
    options.user = kRunAsUser;
    options.program = IdentityHelper();
    // The helper takes its output file first. "a b" and "-u" check that a space and an option-like
    // word each reach the program as one argument.
    options.arguments = {folder.File("who"), "a b", "-u"};
    // LD_PRELOAD is filtered out here, before Start; the env:LD_ check below confirms that none
    // reached the program.
    options.environment = CleanRunAsEnvironment({"PATH=/usr/bin:/bin", "LD_PRELOAD=/nonexistent.so", "MARK=kept"}, {});
    std::string password = "unused-secret";
    RunAsProcess process;
    ASSERT_EQ(process.Start(options, password), 0) << process.FailureReason();
    // Start empties the caller's password string even though root never needs the password.
    EXPECT_TRUE(password.empty());
    std::optional<ExitStatus> status = process.Wait();
    ASSERT_TRUE(status && status->exited);
    EXPECT_EQ(status->code, 0) << process.Output();
    std::string who = ReadWholeFile(folder.File("who"));
    EXPECT_NE(who.find("uid=" + std::to_string(*UidOf(kRunAsUser)) + "\n"), std::string::npos) << who;
    // "stdin=" followed directly by a newline shows that the helper read nothing on its input, so
    // the unused password was never written there.
    EXPECT_NE(who.find("stdin=\n"), std::string::npos) << who;
    EXPECT_EQ(who.find("unused-secret"), std::string::npos);
    EXPECT_EQ(LinesStartingWith(who, "arg:"), (std::vector<std::string>{"a b", "-u"}));
    EXPECT_TRUE(LinesStartingWith(who, "env:LD_").empty()) << who;
  }
}

// Every case must fail before a process exists. A password with a newline or a NUL, or one longer
// than kRunAsMaxPasswordBytes, gives kRunAsBadPassword. A user name starting with '-' or a
// relative program gives EINVAL. A missing absolute program gives ENOENT.
TEST(RunAsProcess, RefusesWhatCannotBeStarted) {
  struct Case {
    const char* name;
    std::string user;
    std::string program;
    std::string password;
    int expected;
  };
  const std::vector<Case> cases = {
      {"password with a line break", kRunAsUser, "/bin/true", "one\ntwo", kRunAsBadPassword},
      {"password with NUL", kRunAsUser, "/bin/true", std::string("a\0b", 3), kRunAsBadPassword},
      {"password too long", kRunAsUser, "/bin/true", std::string(kRunAsMaxPasswordBytes + 1, 'x'), kRunAsBadPassword},
      {"user that looks like an option", "-c", "/bin/true", "", EINVAL},
      {"relative program", kRunAsUser, "true", "", EINVAL},
      {"missing program", kRunAsUser, "/nonexistent/quorvel-program", "", ENOENT},
  };
  for (const Case& c : cases) {
    RunAsOptions options;
    options.user = c.user;
    options.program = c.program;
    std::string password = c.password;
    RunAsProcess process;
    EXPECT_EQ(process.Start(options, password), c.expected) << c.name;
    EXPECT_TRUE(password.empty()) << c.name << ": the password is wiped whatever the outcome";
    EXPECT_FALSE(process.Active()) << c.name;
  }
}

// Every process's command line and environment, for the password scan.
bool AnyProcessShows(const std::string& secret, std::string& where) {
  // Returns false at once if /proc cannot be opened. The loop does not stop at the first hit;
  // where keeps the last matching path.
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* entry = ::readdir(proc)) {
    // Only entries whose name starts with a digit are process folders; the rest of /proc is
    // skipped.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    for (const char* file : {"cmdline", "environ"}) {
      std::string path = std::string("/proc/") + entry->d_name + "/" + file;
      std::string text = ReadWholeFile(path);
      if (text.find(secret) != std::string::npos) {
        where = path;
        found = true;
      }
    }
  }
  ::closedir(proc);
  return found;
}

// output is everything the client wrote to its pipe and scans counts the complete /proc passes.
// seenIn holds each path where the secret was found.
struct ClientRun {
  std::string output;
  int scans = 0;
  std::vector<std::string> seenIn;
};

// Starts run_as_client as the unprivileged test user and scans every process while it runs.
ClientRun RunClientAsTestUser(const std::vector<std::string>& clientArguments, const std::string& secret) {
  ChildProcessOptions options;
  // runuser is looked up in PATH and drops from root to kTestUser, so the client runs without
  // privilege.
  options.program = SearchProgramInPath("runuser");
  options.arguments = {"-u", kTestUser, "--", RunAsClient()};
  options.arguments.insert(options.arguments.end(), clientArguments.begin(), clientArguments.end());
  options.output = StreamMode::Pipe;
  ClientRun run;
  ChildProcess client;
  EXPECT_EQ(client.Start(options), 0);
  std::atomic<bool> done{false};
  // The scanner writes run.seenIn and run.scans; the main thread reads them only after join.
  std::thread scanner([&] {
    while (!done) {
      std::string where;
      if (AnyProcessShows(secret, where)) run.seenIn.push_back(where);
      ++run.scans;
    }
  });
  // Reading the pipe to EOF before Wait keeps the client from blocking on a full pipe, and the
  // scans keep running meanwhile.
  char buffer[512];
  ssize_t got;
  while ((got = ::read(client.Output().Get(), buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<size_t>(got));
  client.Wait();
  // done is set only after Wait, so the scanning covers the client's whole lifetime.
  done = true;
  scanner.join();
  return run;
}

// The password path: an unprivileged caller types the account's password into sudo or su. While
// that runs, no process anywhere shows the password on its command line or in its environment.
TEST(RunAsProcess, UnprivilegedCallerTypesThePasswordAndNoProcessShowsIt) {
  if (::geteuid() != 0 || !UidOf(kRunAsUser) || !UidOf(kTestUser) || !fs::exists(kPasswordFile)) {
    GTEST_SKIP() << "needs root and the accounts made by scripts/setup.sh test";
  }
  std::string password = ReadWholeFile(kPasswordFile);
  while (!password.empty() && password.back() == '\n') password.pop_back();
  ASSERT_FALSE(password.empty());
  SharedFolder folder;
  // The wrong password is the right one with "not-" in front. Mode 0644 below lets the test
  // account read the file.
  std::string wrongFile = folder.File("wrong");
  { std::ofstream(wrongFile) << "not-" << password << "\n"; }
  ::chmod(wrongFile.c_str(), 0644);

  // The scan sees a secret where it would be: in the environment of a process of another user.
  {
    // The control run puts "control-" plus the password into the environment of a sleeping process
    // owned by the test account. Eventually retries until the scan finds it, which proves the scan
    // can see another user's process.
    ChildProcessOptions control;
    control.program = SearchProgramInPath("runuser");
    control.arguments = {"-u", kTestUser, "--", "/bin/sleep", "30"};
    control.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "SECRET=control-" + password};
    ChildProcess visible;
    ASSERT_EQ(visible.Start(control), 0);
    std::string where;
    EXPECT_TRUE(testing::Eventually([&] { return AnyProcessShows("control-" + password, where); }));
    // The control process must end before the client runs: its environment contains the password
    // and would make every later scan match.
    visible.Stop();
  }

  for (const char* tool : {"sudo", "su"}) {
    if (FindSystemProgram(tool).empty()) continue;
    std::string who = folder.File(std::string("who-") + tool);
    // The client takes the tool, the target account, the password file, the program to run and the
    // file the helper writes.
    ClientRun good = RunClientAsTestUser({tool, kRunAsUser, kPasswordFile, IdentityHelper(), who}, password);
    EXPECT_NE(good.output.find("started\nexit 0\n"), std::string::npos) << tool << ": " << good.output;
    std::string identity = ReadWholeFile(who);
    EXPECT_NE(identity.find("uid=" + std::to_string(*UidOf(kRunAsUser)) + "\n"), std::string::npos) << tool << identity;
    EXPECT_EQ(identity.find(password), std::string::npos) << tool << ": the program received the password";
    // gtest builds the message after << only when the expectation fails, so front() is read only
    // when seenIn has an entry.
    EXPECT_TRUE(good.seenIn.empty()) << tool << ": the password showed in " << good.seenIn.front();
    EXPECT_GT(good.scans, 0);

    std::string never = folder.File(std::string("never-") + tool);
    // With the wrong file, the scan looks for "not-" plus the password, which is the text actually
    // sent.
    ClientRun bad = RunClientAsTestUser({tool, kRunAsUser, wrongFile, IdentityHelper(), never}, "not-" + password);
    EXPECT_NE(bad.output.find("failed " + std::to_string(kRunAsAuthenticationFailed) + ": the password was refused"),
              std::string::npos)
        << tool << ": " << bad.output;
    EXPECT_EQ(bad.output.find(password), std::string::npos) << tool;
    // The never file must not exist, which shows the helper did not run after the refusal.
    EXPECT_FALSE(fs::exists(never)) << tool;
    EXPECT_TRUE(bad.seenIn.empty()) << tool << ": the password showed in " << bad.seenIn.front();
  }
}

}  // namespace
}  // namespace quorvel::platform
