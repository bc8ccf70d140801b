/*
 * Tests how the platform picks folders: a private folder that must belong to its owner only, the
 * temporary folder chosen from TMPDIR, the runtime folder, XDG base folders, fixed system folders
 * and the host name. ScratchFolder gives each test a throwaway directory, and EnvironmentOf builds
 * made-up environments so that the process environment is left alone. The lookups backed by GLib
 * run in child processes created by death tests: each child changes its own environment and
 * reports through its exit code.
 */
#include "platform/Folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>
#include <vector>

#include "platform/Paths.h"

// The process's real environment; the child processes pass it after changing it with setenv.
extern char** environ;

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A unique temporary directory created by mkdtemp and removed with all its contents on
// destruction.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "folders-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Owner permissions are restored first so that remove_all can enter folders a test has
  // restricted; any errors are ignored.
  ~ScratchFolder() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  // An empty relative path gives the root of the scratch folder itself.
  std::string Path(const std::string& relative = "") const {
    return relative.empty() ? path_ : path_ + "/" + relative;
  }
  // Creates any missing parent folders, writes text, and returns the full path.
  std::string Write(const std::string& relative, const std::string& text) const {
    fs::create_directories(fs::path(Path(relative)).parent_path());
    std::ofstream(Path(relative)) << text;
    return Path(relative);
  }

 private:
  std::string path_;
};

// An environment table made of the given "NAME=value" entries only.
ProcessEnvironment EnvironmentOf(std::vector<std::string> entries) {
  std::vector<char*> pointers;
  for (auto& entry : entries) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
  return ProcessEnvironment(pointers.data());
}

// lstat reports on a symlink itself rather than on its target; the mask keeps the permission bits
// together with the setuid, setgid and sticky bits.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Returns the text of a thrown system_error, or "(no error)" so that a HasSubstr check fails
// readably when nothing was thrown; any other exception propagates.
std::string ErrorTextOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::system_error& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(FoldersTest, PrivateFolderIsCreatedForTheOwnerOnly) {
  ScratchFolder scratch;
  std::string path = scratch.Path("private");
  // With umask 0, a plain mkdir would leave the folder more open, so 0700 shows that the function
  // sets the mode itself.
  mode_t oldMask = ::umask(0);  // even a permissive umask must not widen the folder
  EnsurePrivateFolder(path, ::getuid());
  ::umask(oldMask);
  EXPECT_EQ(ModeOf(path), 0700u);
  EXPECT_NO_THROW(EnsurePrivateFolder(path, ::getuid()));  // an existing sound folder is reused
}

TEST(FoldersTest, PrivateFolderRefusesWhatAnotherUserCouldControl) {
  ScratchFolder scratch;
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // returns the path to check
    uid_t owner;
    const char* errorText;
  };
  const uid_t me = ::getuid();
  // me + 1 makes a folder that really belongs to the tester count as foreign, and the symlink case
  // must fail even though its target is a sound 0700 folder.
  const Case cases[] = {
      {"group writable", [&] { fs::create_directory(scratch.Path("g")); fs::permissions(scratch.Path("g"), fs::perms(0770)); return scratch.Path("g"); },
       me, "writable by other users"},
      {"world writable", [&] { fs::create_directory(scratch.Path("w")); fs::permissions(scratch.Path("w"), fs::perms(01777)); return scratch.Path("w"); },
       me, "writable by other users"},
      {"owned by someone else", [&] { fs::create_directory(scratch.Path("o")); fs::permissions(scratch.Path("o"), fs::perms(0700)); return scratch.Path("o"); },
       me + 1, "belongs to another user"},
      {"symlink to a folder", [&] { fs::create_directory(scratch.Path("target")); fs::permissions(scratch.Path("target"), fs::perms(0700));
                                    fs::create_directory_symlink(scratch.Path("target"), scratch.Path("s")); return scratch.Path("s"); },
       me, "Cannot open folder"},
      {"regular file", [&] { return scratch.Write("f", "x"); }, me, std::strerror(ENOTDIR)},
      {"missing parent", [&] { return scratch.Path("no/such"); }, me, std::strerror(ENOENT)},
  };
  for (const auto& c : cases) {
    std::string path = c.prepare();
    EXPECT_THAT(ErrorTextOf([&] { EnsurePrivateFolder(path, c.owner); }), HasSubstr(c.errorText)) << c.name;
  }
}

// A usable TMPDIR is taken as is, a trailing slash is dropped and a missing folder is created; a
// file, a path below a file, a blank value or no TMPDIR at all falls back to /tmp/quorvel-<uid>.
TEST(FoldersTest, TempFolderTakesAUsableTmpdirElseThePrivateFolder) {
  ScratchFolder scratch;
  std::string file = scratch.Write("file", "x");
  std::string privateFolder = "/tmp/quorvel-" + std::to_string(::getuid());
  struct Case {
    std::vector<std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {{"TMPDIR=" + scratch.Path()}, scratch.Path()},
      {{"TMPDIR=" + scratch.Path() + "/"}, scratch.Path()},
      {{"TMPDIR=" + scratch.Path("made/on/demand")}, scratch.Path("made/on/demand")},
      {{"TMPDIR=" + file}, privateFolder},
      {{"TMPDIR=" + file + "/below"}, privateFolder},
      {{"TMPDIR=   "}, privateFolder},
      {{}, privateFolder},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TempFolder(EnvironmentOf(c.env)), c.expected) << (c.env.empty() ? "(no TMPDIR)" : c.env[0]);
  }
  EXPECT_TRUE(DirectoryExists(scratch.Path("made/on/demand")));
  // The fallback folder must also be left with mode 0700.
  EXPECT_EQ(ModeOf(privateFolder), 0700u);
}

class PrivateTempBaseTest : public ::testing::Test {
 protected:
  // Clears the private temp base override after each test of this fixture.
  void TearDown() override { SetPrivateTempBaseForTesting(""); }
  ScratchFolder scratch;
};

// A folder of mode 0777 is planted where the private folder goes, so that both TMPDIR and the
// fallback are unusable.
TEST_F(PrivateTempBaseTest, NoUsableTempFolderRaisesTheSystemError) {
  std::string file = scratch.Write("file", "x");
  std::string planted = scratch.Path("quorvel-" + std::to_string(::getuid()));
  fs::create_directory(planted);
  fs::permissions(planted, fs::perms(0777));
  SetPrivateTempBaseForTesting(scratch.Path());

  std::string error = ErrorTextOf([&] { TempFolder(EnvironmentOf({"TMPDIR=" + file})); });
  // The error is expected to name the planted path and the EACCES text.
  EXPECT_THAT(error, HasSubstr(planted));
  EXPECT_THAT(error, HasSubstr(std::strerror(EACCES)));

  // Once the planted folder is tightened to 0700, it is accepted as the temporary folder.
  fs::permissions(planted, fs::perms(0700));
  EXPECT_EQ(TempFolder(EnvironmentOf({})), planted);
}

TEST_F(PrivateTempBaseTest, RuntimeFolderIsPrivateUnderXdgRuntimeDir) {
  SetPrivateTempBaseForTesting(scratch.Path());
  fs::create_directory(scratch.Path("run"));
  // An existing absolute XDG_RUNTIME_DIR gets a private quorvel subfolder.
  EXPECT_EQ(RuntimeFolder(EnvironmentOf({"XDG_RUNTIME_DIR=" + scratch.Path("run")})), scratch.Path("run/quorvel"));
  EXPECT_EQ(ModeOf(scratch.Path("run/quorvel")), 0700u);

  std::string fallback = scratch.Path("quorvel-" + std::to_string(::getuid()));
  // An unset, relative or missing XDG_RUNTIME_DIR falls back to the private temp folder.
  EXPECT_EQ(RuntimeFolder(EnvironmentOf({})), fallback);
  EXPECT_EQ(RuntimeFolder(EnvironmentOf({"XDG_RUNTIME_DIR=relative/run"})), fallback);
  EXPECT_EQ(RuntimeFolder(EnvironmentOf({"XDG_RUNTIME_DIR=" + scratch.Path("missing")})), fallback);
}

TEST(FoldersTest, XdgBaseFoldersFollowTheEnvironment) {
  struct Case {
    std::vector<std::string> env;
    std::string dataHome, configHome;
  };
  // Trailing slashes are dropped, and relative or empty XDG values are ignored in favour of the
  // defaults under HOME.
  const Case cases[] = {
      {{"HOME=/home/u", "XDG_DATA_HOME=/d/", "XDG_CONFIG_HOME=/c"}, "/d", "/c"},
      {{"HOME=/home/u"}, "/home/u/.local/share", "/home/u/.config"},
      {{"HOME=/home/u/", "XDG_DATA_HOME=relative", "XDG_CONFIG_HOME="}, "/home/u/.local/share", "/home/u/.config"},
  };
  for (const auto& c : cases) {
    auto env = EnvironmentOf(c.env);
    EXPECT_EQ(CommonAppDataFolder(env), c.dataHome) << c.env[0];
    EXPECT_EQ(ConfigFolder(env), c.configHome) << c.env[0];
  }
  // Without HOME the account's home folder is used.
  std::string accountHome = HomeFolder(EnvironmentOf({}));
  // The account lookup must still find a home folder.
  EXPECT_FALSE(accountHome.empty());
  EXPECT_EQ(CommonAppDataFolder(EnvironmentOf({})), accountHome + "/.local/share");
}

TEST(FoldersTest, FixedSystemFolders) {
  EXPECT_EQ(ProgramFilesFolder(), "/opt");
  EXPECT_EQ(WindowsFolder(), "/etc");
  EXPECT_EQ(SystemFolder(), "/usr/lib");
  EXPECT_EQ(SystemDrive(), "/");
}

TEST(FoldersTest, MachineNameIsTheHostName) {
  // Passing one byte less than the buffer keeps a terminating zero, since gethostname need not add
  // one when the name is truncated.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof(name) - 1), 0);
  EXPECT_EQ(MachineName(), name);
}

// GLib reads the XDG files once per process, so the lookups below run in a fresh child process
// ("threadsafe" death-test style re-executes this test binary) with an environment of their own.
struct Outcome {
  std::string actual, expected;
};

// _Exit ends the child at once without running exit handlers; EXPECT_EXIT checks only the code,
// and a mismatch is printed to stderr for the failure message.
[[noreturn]] void ExitZeroWhenEqual(const Outcome& outcome) {
  if (outcome.actual == outcome.expected) std::_Exit(0);
  std::fprintf(stderr, "got '%s', expected '%s'\n", outcome.actual.c_str(), outcome.expected.c_str());
  std::_Exit(1);
}

// Only ever called in the child process, before it has started any thread.
void UseIsolatedXdgFolders(const ScratchFolder& scratch) {
  ::setenv("HOME", scratch.Path("home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", scratch.Path("config").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", scratch.Path("config-dirs").c_str(), 1);
  ::setenv("XDG_DATA_HOME", scratch.Path("data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", scratch.Path("data-dirs").c_str(), 1);
  ::setenv("PATH", scratch.Path("bin").c_str(), 1);
  // HOME and bin must exist, and PATH holds only bin, so only programs written there can be found.
  fs::create_directories(scratch.Path("home"));
  fs::create_directories(scratch.Path("bin"));
}

struct PersonalCase {
  const char* name;
  const char* userDirs;  // nullptr: no user-dirs.dirs file
  bool createDocuments;
  const char* expectedBelowHome;
};

// expectedBelowHome is appended to the scratch home, so "" means the home folder itself.
Outcome PersonalFolderInIsolation(const PersonalCase& c) {
  ScratchFolder scratch;
  UseIsolatedXdgFolders(scratch);
  if (c.userDirs) scratch.Write("config/user-dirs.dirs", c.userDirs);
  if (c.createDocuments) fs::create_directories(scratch.Path("home/Docs"));
  // environ is read after UseIsolatedXdgFolders, so it carries the isolated settings.
  return {PersonalFolder(ProcessEnvironment(environ)), scratch.Path("home") + c.expectedBelowHome};
}

TEST(FoldersTest, PersonalFolderIsTheDocumentsFolderWhenItExists) {
  // The threadsafe style runs each child as a fresh run of this test binary, so GLib starts with
  // the isolated files.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const PersonalCase cases[] = {
      {"configured and present", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", true, "/Docs"},
      {"configured but missing", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", false, ""},
      {"not configured", nullptr, false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EXIT(ExitZeroWhenEqual(PersonalFolderInIsolation(c)), ::testing::ExitedWithCode(0), "") << c.name;
}

struct BrowserCase {
  const char* name;
  bool httpHandler, htmlHandler, alternative;
  const char* expectedProgram;  // "" for none
};

Outcome DefaultBrowserInIsolation(const BrowserCase& c) {
  ScratchFolder scratch;
  UseIsolatedXdgFolders(scratch);
  auto addProgram = [&](const std::string& program) {
    // Mode 0755 makes the empty script an executable that a PATH search can find.
    fs::permissions(scratch.Write("bin/" + program, "#!/bin/sh\n"), fs::perms(0755));
  };
  // Writes a desktop entry whose Exec names the program and whose MimeType lists the given type.
  auto addDesktopFile = [&](const std::string& program, const std::string& mimeType) {
    addProgram(program);
    scratch.Write("data/applications/" + program + ".desktop",
                  "[Desktop Entry]\nType=Application\nName=" + program + "\nExec=" + program + " %u\nMimeType=" +
                      mimeType + ";\n");
  };
  std::string defaults = "[Default Applications]\n";
  if (c.httpHandler) {
    addDesktopFile("httpbrowser", "x-scheme-handler/http");
    defaults += "x-scheme-handler/http=httpbrowser.desktop\n";
  }
  if (c.htmlHandler) {
    addDesktopFile("htmlviewer", "text/html");
    defaults += "text/html=htmlviewer.desktop\n";
  }
  if (c.alternative) addProgram("x-www-browser");
  scratch.Write("config/mimeapps.list", defaults);
  // The expected program is a full path in the scratch bin, or empty when no browser should be
  // found.
  std::string expected = *c.expectedProgram ? scratch.Path("bin/") + c.expectedProgram : "";
  return {DefaultBrowserProgram(), expected};
}

TEST(FoldersTest, DefaultBrowserFollowsTheXdgAssociations) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The order tried: the http scheme handler, then the text/html handler, then x-www-browser on
  // PATH, and otherwise none.
  const BrowserCase cases[] = {
      {"http handler first", true, true, true, "httpbrowser"},
      {"then the text/html handler", false, true, true, "htmlviewer"},
      {"then x-www-browser", false, false, true, "x-www-browser"},
      {"none", false, false, false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EXIT(ExitZeroWhenEqual(DefaultBrowserInIsolation(c)), ::testing::ExitedWithCode(0), "") << c.name;
}

}  // namespace
}  // namespace quorvel::platform
