// Which program a launcher finally runs (links, env, launcher scripts, Flatpak, snap), with
// launcher scripts on disk as distributions write them, and a real running instance found by it.
#include "platform/RunningPrograms.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/ChildProcess.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary tree with lib/browser/browser, a copy of /bin/true, as the ELF
// program that the scripts should lead to.
class LauncherScriptsTest : public ::testing::Test {
 protected:
  LauncherScriptsTest() {
    char pattern[] = "/tmp/quorvel-launchers-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(root_ / "lib/browser");
    fs::create_directories(root_ / "bin");
    fs::copy_file("/bin/true", root_ / "lib/browser/browser");  // an ELF program
  }
  // Removal errors are ignored so that the destructor does not throw.
  ~LauncherScriptsTest() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // Writes text at root_/relative, creating parent folders, and gives only the owner full
  // permissions so the file can be run. An existing file is overwritten, and the case loop relies
  // on this by reusing one name.
  std::string Script(const std::string& relative, const std::string& text) {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  std::string Browser() const { return (root_ / "lib/browser/browser").string(); }

  fs::path root_;
};

// Each case expects the program of the first exec whose path resolves after expanding script
// variables, $0's folder, braces and quotes. The result is empty for an interpreter given another
// file, for no exec at all, or for a file without a #! line.
TEST_F(LauncherScriptsTest, FindsWhatTheScriptExecs) {
  const std::string lib = (root_ / "lib/browser").string();
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"variables assigned in the script",
       "#!/bin/sh\nAPPNAME=browser\nLIBDIR=" + lib + "\nif [ \"$1\" = -g ]; then\n  gdb \"$LIBDIR/$APPNAME\"\nelse\n"
       "  exec $LIBDIR/$APPNAME $FLAGS \"$@\"\nfi\n",
       Browser()},
      {"its own folder and exec -a",
       "#!/bin/bash\nHERE=\"$(dirname \"$(readlink -f \"${0}\")\")\"\nexport CHROME_WRAPPER=\"$(readlink -f \"$0\")\"\n"
       "exec -a \"$0\" \"$HERE/browser\" \"$@\"\n",
       Browser()},
      {"braced and quoted", "#!/bin/sh\nexport DIR=\"" + lib + "\"\nexec \"${DIR}/browser\" --flag \"$@\"\n", Browser()},
      {"an exec whose program is unknown is passed over",
       "#!/bin/sh\nexec $UNSET/browser \"$@\"\nexec " + lib + "/browser \"$@\"\n", Browser()},
      {"an interpreter running something else", "#!/bin/sh\nexec /bin/sh " + lib + "/run.sh \"$@\"\n", ""},
      {"no exec at all", "#!/bin/sh\n" + lib + "/browser \"$@\"\n", ""},
      {"not a script", "browser\n", ""},
  };
  for (const Case& c : cases) {
    std::string script = Script("lib/browser/launch", c.text);
    EXPECT_EQ(ProgramExecutedByScript(script), c.expected) << c.name;
  }
}

TEST_F(LauncherScriptsTest, TheIdentityFollowsLinksEnvAndScriptsToTheProgram) {
  std::string wrapper = Script("lib/browser/wrapper.sh", "#!/bin/sh\nexec " + Browser() + " \"$@\"\n");
  fs::create_symlink(wrapper, root_ / "bin/web-browser");
  std::string link = (root_ / "bin/web-browser").string();

  // executable follows the link and then the wrapper down to the ELF program. resolvedPath stops
  // at the link target, which is the wrapper.
  ProgramIdentity throughLink = IdentityOf(link);
  EXPECT_EQ(throughLink.executable, Browser());
  EXPECT_EQ(throughLink.resolvedPath, wrapper);

  // env's -u LANG pair and the A=1 assignment are skipped to reach the launcher.
  ProgramIdentity throughEnv = IdentityOf("/usr/bin/env", {"-u", "LANG", "A=1", link, "http://x/"});
  EXPECT_EQ(throughEnv.executable, Browser());

  std::string lone = Script("bin/lone.sh", "#!/bin/sh\nsleep 1\n");
  EXPECT_EQ(IdentityOf(lone).executable, lone) << "a script that execs nothing is the program itself";

  // A flatpak run yields the app id, past the --branch option, and names no executable on disk.
  ProgramIdentity flatpak = IdentityOf("/usr/bin/flatpak", {"run", "--branch=stable", "org.mozilla.firefox", "@@u", "x", "@@"});
  EXPECT_EQ(flatpak.sandboxApp, "org.mozilla.firefox");
  EXPECT_EQ(flatpak.executable, "");

  // A /snap/bin path gives the snap name without the part after the dot.
  ProgramIdentity snap = IdentityOf("/usr/bin/env", {"BAMF_DESKTOP_FILE_HINT=x", "/snap/bin/firefox.nightly", "x"});
  EXPECT_EQ(snap.snapName, "firefox");
}

TEST_F(LauncherScriptsTest, ARunningInstanceIsFoundThroughAnotherLauncher) {
  // The instance runs the program itself; the launch goes through a script of another name.
  // exec: a shell that forks its command would, for a moment, show a second "instance".
  std::string program = Script("lib/browser/real-browser", "#!/bin/sh\nexec sleep 600\n");
  std::string launcher = Script("bin/launcher", "#!/bin/sh\nexec " + program + " \"$@\"\n");
  ChildProcessOptions options;
  options.program = program;
  ChildProcess instance;
  ASSERT_EQ(instance.Start(options), 0);
  std::vector<pid_t> found;
  // Polls up to 200 times, 10 ms apart (about 2 s), until the started instance is listed.
  for (int attempt = 0; attempt < 200 && found.empty(); ++attempt) {
    found = RunningInstancesOf(IdentityOf(launcher), ::getpid());
    if (found.empty()) ::usleep(10000);
  }
  EXPECT_EQ(found, std::vector<pid_t>{instance.Pid()});
  // A copy of the same text under another name is another program.
  std::string copy = Script("lib/other/real-browser", "#!/bin/sh\nsleep 600\n");
  EXPECT_TRUE(RunningInstancesOf(IdentityOf(copy), ::getpid()).empty());
  ::kill(-instance.Pid(), SIGTERM);
  // Wait reaps the instance after the signal above has been sent to the process group whose id is
  // its pid.
  instance.Wait();
}

}  // namespace
}  // namespace quorvel::platform
