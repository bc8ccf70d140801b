/*
 * Exercises TIniToReg, which applies registry import files to a file-backed registry store,
 * together with its helpers ParseRegSectionName and ProfileValue. The fixture points the store at
 * a fresh temporary folder. Dump walks a root depth-first and turns every key and value into one
 * line, so a whole store compares as one vector. Install writes keys and typed values, while
 * Uninstall deletes keys named with a leading minus and values set to a minus. The tests cover
 * integer and root parsing, variable expansion, the value length limit, refusal to delete top
 * keys, and how write failures stop or skip parts of a file.
 */
#include "config/uIniToReg.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "config/uQuorvelEnvVars.h"
#include "config/uVariableList.h"
#include "platform/Paths.h"
#include "platform/ProcessEnvironment.h"
#include "platform/RegistryStore.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using platform::RegistryDataType;
using platform::RegistryRoot;
using platform::TRegistry;

// Every key and value below a root, one line each: "Key\Path" and "Key\Path|name=type:data".
void DumpKey(TRegistry& registry, const std::string& path, std::vector<std::string>& lines) {
  // The root itself has an empty path and prints no key line, so values on the root come out with
  // a leading bar, as in "|D=string:4".
  if (!path.empty()) lines.push_back(path);
  // ASSERT only leaves this call. A key that fails to open loses its own lines, and the caller's
  // comparison then fails.
  ASSERT_TRUE(registry.OpenKeyReadOnly(path)) << path;
  for (const std::string& name : registry.GetValueNames()) {
    std::string line = path + "|" + name + "=";
    // Only DWord values are read as integers. Every other type is printed through ReadString with
    // a string: tag.
    if (registry.GetDataType(name) == RegistryDataType::DWord)
      line += "dword:" + std::to_string(*registry.ReadInteger(name));
    else
      line += "string:" + registry.ReadString(name);
    lines.push_back(line);
  }
  // Subkeys are walked after the key's own values, depth first, so each key's lines come before
  // its children's.
  for (const std::string& sub : registry.GetKeyNames()) {
    DumpKey(registry, path.empty() ? sub : path + "\\" + sub, lines);
    // The recursive call leaves the shared registry open on the child, so the parent is opened
    // again before the next subkey name is used.
    ASSERT_TRUE(registry.OpenKeyReadOnly(path));
  }
}

// Uses a fresh TRegistry so no key left open by earlier code changes where the walk starts.
std::vector<std::string> Dump(RegistryRoot root) {
  TRegistry registry;
  registry.RootKey = root;
  std::vector<std::string> lines;
  DumpKey(registry, "", lines);
  return lines;
}

class IniToRegTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X characters with a unique suffix and creates the folder. The registry
  // store is then pointed below it for the length of the test.
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-initoreg-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    platform::SetRegistryFolderForTesting(base_ + "/registry");
  }
  // Clears both test overrides before removing the folder, so the next test starts without them.
  void TearDown() override {
    platform::SetRegistryFolderForTesting("");
    platform::SetProgramPathForTesting("");
    fs::remove_all(base_);
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = base_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Install and Uninstall take a path, so these wrappers first write the text to a fixed file name
  // in the test folder.
  bool Install(const std::string& text) { return importer_.Install(WriteFile("install.ini", text)); }
  bool Uninstall(const std::string& text) { return importer_.Uninstall(WriteFile("uninstall.ini", text)); }

  // A lock file that cannot be opened makes every change of the root fail, whoever runs the test.
  void BreakRoot(RegistryRoot root) {
    std::string lockPath = base_ + "/registry/" + std::string(platform::RegistryRootName(root)) + ".lock";
    // Removes any existing lock file first, so that a folder can take its place.
    fs::remove(lockPath);
    fs::create_directories(lockPath);
  }

  std::string base_;
  // Built without a variable table, so string values are written without expansion.
  TIniToReg importer_;
};

// currentUser is the whole expected dump of HKEY_CURRENT_USER after the install and the optional
// uninstall.
struct ImportCase {
  const char* title;
  const char* install;
  const char* uninstall;  // nullptr: install only
  std::vector<std::string> currentUser;
};

// Integer texts follow the configuration reader: decimal, 0x or $ hex and a minus sign convert,
// while 1F90, 12ab and an empty text give 0. An unknown root word is dropped and HKEY_CURRENT_USER
// is used, so [Vendor\Other] writes to Other and [NoBackslash] writes on the root. Names match
// regardless of case and keep their first spelling, so PORT changes Port's value but not its name.
TEST_F(IniToRegTest, ImportFilesLeaveTheExpectedStore) {
  const std::string longValue(3000, 'v');
  const ImportCase cases[] = {
      {"integers as the configuration reads them, unconvertible ones as 0",
       "[HKEY_CURRENT_USER\\Software\\Test]\nPort=dword:8080\nHex=dword:0x1F90\nBad=dword:1F90\n"
       "Dollar=DWORD:$1f90\nNeg=dword:-1\nEmpty=dword:\nTrailing=dword:12ab\n",
       nullptr,
       {"Software", "Software\\Test", "Software\\Test|Port=dword:8080", "Software\\Test|Hex=dword:8080",
        "Software\\Test|Bad=dword:0", "Software\\Test|Dollar=dword:8080", "Software\\Test|Neg=dword:-1",
        "Software\\Test|Empty=dword:0", "Software\\Test|Trailing=dword:0"}},
      {"default value, untyped lines ignored, quotes removed, first duplicate wins",
       "; comment\nBefore=string:ignored\n[HKEY_CURRENT_USER\\Software\\Test]\n@=string:hello\nName=hello\n"
       "Quoted=\"string: in quotes \"\nSingle='dword:5'\nDup=string:first\nDup=string:second\nNoEquals\n",
       nullptr,
       {"Software", "Software\\Test", "Software\\Test|=string:hello", "Software\\Test|Quoted=string: in quotes ",
        "Software\\Test|Single=dword:5", "Software\\Test|Dup=string:first"}},
      {"unknown roots select HKEY_CURRENT_USER, install ignores a leading minus",
       "[hkey_current_user\\Software\\Lower]\nA=string:1\n[Vendor\\Other]\nB=string:2\n"
       "[-HKEY_CURRENT_USER\\Software\\Minus]\nC=string:3\n[NoBackslash]\nD=string:4\n",
       nullptr,
       {"|D=string:4", "Other", "Other|B=string:2", "Software", "Software\\Lower", "Software\\Lower|A=string:1",
        "Software\\Minus", "Software\\Minus|C=string:3"}},
      {"names fold case and keep the first spelling",
       "[HKEY_CURRENT_USER\\Software\\Test]\nPort=dword:1\n[HKEY_CURRENT_USER\\SOFTWARE\\TEST\\Sub]\n"
       "[Vendor\\software\\test]\nPORT=dword:2\n",
       nullptr,
       {"Software", "Software\\Test", "Software\\Test|Port=dword:2", "Software\\Test\\Sub"}},
      {"uninstall deletes a key with its subkeys and nothing beside it",
       "[HKEY_CURRENT_USER\\Software\\Test\\Deep]\nA=string:1\n[HKEY_CURRENT_USER\\Software\\Tested]\nB=string:2\n",
       "[-HKEY_CURRENT_USER\\Software\\Test]\n",
       {"Software", "Software\\Tested", "Software\\Tested|B=string:2"}},
      {"uninstall deletes named values and empties the default value",
       "[HKEY_CURRENT_USER\\Software\\Test]\n@=string:hello\nPort=dword:8080\nQuoted=string:q\nKeep=string:k\n"
       "Spaced=string:s\n",
       "[HKEY_CURRENT_USER\\Software\\Test]\n@=-\nport=-\nQuoted=\"-\"\nKeep=string:-\nSpaced =  -  \nMissing=-\n",
       {"Software", "Software\\Test", "Software\\Test|=string:", "Software\\Test|Keep=string:k"}},
      {"keys and values already gone are skipped, the rest of the file still runs",
       "[HKEY_CURRENT_USER\\Software\\Test]\nA=string:1\nB=string:2\n",
       "[-HKEY_CURRENT_USER\\Software\\Absent\\Key]\n[HKEY_CURRENT_USER\\Software\\Absent]\nA=-\n"
       "[HKEY_CURRENT_USER\\Software\\Test]\nA=-\n",
       {"Software", "Software\\Test", "Software\\Test|B=string:2"}},
      {"roots and first-level keys are never deleted",
       "[HKEY_CURRENT_USER\\Software\\Test]\nA=string:1\n[HKEY_CURRENT_USER]\nR=string:r\n",
       "[-HKEY_CURRENT_USER]\n[-HKEY_CURRENT_USER\\Software]\n[-HKEY_CURRENT_USER\\\\Software\\\\]\n[-Vendor\\Software]\n"
       "[-Software]\n[HKEY_CURRENT_USER]\nR=-\n",
       {"Software", "Software\\Test", "Software\\Test|A=string:1"}},
  };
  for (const ImportCase& c : cases) {
    SCOPED_TRACE(c.title);
    // The store folder is removed before each case so no case sees another's keys.
    fs::remove_all(base_ + "/registry");
    EXPECT_TRUE(Install(c.install));
    if (c.uninstall) {
      EXPECT_TRUE(Uninstall(c.uninstall));
    }
    EXPECT_EQ(Dump(RegistryRoot::CurrentUser), c.currentUser);
  }

  // The length cap applies to the whole value text, including its type prefix. So the stored
  // string of 3000 v's is cut to kMaxProfileValueChars less the seven characters of "string:".
  fs::remove_all(base_ + "/registry");
  EXPECT_TRUE(Install("[HKEY_CURRENT_USER\\Software\\Long]\nValue=string:" + longValue + "\n"));
  TRegistry registry;
  ASSERT_TRUE(registry.OpenKeyReadOnly("Software\\Long"));
  EXPECT_EQ(registry.ReadString("Value"), longValue.substr(0, kMaxProfileValueChars - std::string("string:").size()));
}

// Other roots get their own dump, values may sit on the root key itself, and HKEY_CURRENT_USER
// stays empty. OnLog is not called while nothing is refused.
TEST_F(IniToRegTest, OtherRootsAndTheRootKeyItself) {
  std::vector<std::pair<int, std::string>> logged;
  importer_.OnLog = [&](int level, const std::string& text) { logged.emplace_back(level, text); };
  EXPECT_TRUE(Install("[HKEY_CLASSES_ROOT]\nAtRoot=string:yes\n[HKEY_CLASSES_ROOT\\Demo.File\\shell\\open]\n"
                      "@=string:demo %1\n"));
  EXPECT_EQ(Dump(RegistryRoot::ClassesRoot),
            (std::vector<std::string>{"|AtRoot=string:yes", "Demo.File", "Demo.File\\shell", "Demo.File\\shell\\open",
                                      "Demo.File\\shell\\open|=string:demo %1"}));
  EXPECT_TRUE(Dump(RegistryRoot::CurrentUser).empty());
  EXPECT_TRUE(logged.empty());

  // The shell key is deleted. Demo.File sits directly below the root, so its deletion is refused
  // and logged once with level 2 and the file path in the text, and Uninstall still returns true.
  std::string uninstall = WriteFile("uninstall.ini", "[-HKEY_CLASSES_ROOT\\Demo.File\\shell]\n[-HKEY_CLASSES_ROOT\\Demo.File]\n");
  EXPECT_TRUE(importer_.Uninstall(uninstall));
  EXPECT_EQ(Dump(RegistryRoot::ClassesRoot), (std::vector<std::string>{"|AtRoot=string:yes", "Demo.File"}));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].first, 2);
  EXPECT_EQ(logged[0].second, "0.0.0.0 Registry file " + uninstall +
                                  ": refused to delete the key HKEY_CLASSES_ROOT\\Demo.File, a root key or a key directly "
                                  "below one");
}

// The environment is built from two entries and the program path is faked, so the variables point
// into the test folder. String values expand ##NAME## ignoring case, as with ##mysql_port##, and
// leave unknown names as written. The program path ends in /app/bin/quorvel, so ##QUORVEL_PATH##
// becomes /app/bin and the backslash after it is kept. The dword text is not expanded and converts
// to 0.
TEST_F(IniToRegTest, StringValuesExpandVariables) {
  fs::create_directories(base_ + "/app/bin");
  fs::create_directories(base_ + "/home");
  platform::SetProgramPathForTesting(base_ + "/app/bin/quorvel");
  std::vector<std::string> entries = {"HOME=" + base_ + "/home", "TMPDIR=" + base_};
  std::vector<char*> pointers;
  // data() gives writable pointers into the strings, which must outlive environment. The list ends
  // with nullptr, as the process environment does.
  for (std::string& entry : entries) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
  platform::ProcessEnvironment environment(pointers.data());
  TQuorvelEnvVars vars(environment);
  TVariableList variables;
  vars.Bind(&variables);
  variables.Set("MYSQL_PORT", "3307");

  TIniToReg importer(vars);
  std::string file = WriteFile("install.ini",
                               "[HKEY_CURRENT_USER\\Software\\ODBC]\nPath=string:##QUORVEL_PATH##\\bin\n"
                               "Port=string:##mysql_port##\nUnknown=string:##NOPE##\nNumber=dword:##MYSQL_PORT##\n");
  EXPECT_TRUE(importer.Install(file));
  EXPECT_EQ(Dump(RegistryRoot::CurrentUser),
            (std::vector<std::string>{"Software", "Software\\ODBC", "Software\\ODBC|Path=string:" + base_ + "/app/bin\\bin",
                                      "Software\\ODBC|Port=string:3307", "Software\\ODBC|Unknown=string:##NOPE##",
                                      "Software\\ODBC|Number=dword:0"}));

  // Without a variable table the text is written as it stands.
  EXPECT_TRUE(importer_.Install(file));
  TRegistry registry;
  ASSERT_TRUE(registry.OpenKeyReadOnly("Software\\ODBC"));
  // The shared importer_ has no variable table, so the second install overwrites Path with the
  // unexpanded text.
  EXPECT_EQ(registry.ReadString("Path"), "##QUORVEL_PATH##\\bin");
}

// Creates a key in HKEY_CLASSES_ROOT while that root still works, then breaks the root so only its
// writes fail.
TEST_F(IniToRegTest, FirstFailingWriteEndsTheFile) {
  TRegistry registry;
  registry.RootKey = RegistryRoot::ClassesRoot;
  ASSERT_TRUE(registry.OpenKey("Existing\\Sub", true));
  BreakRoot(RegistryRoot::ClassesRoot);

  // The existing key opens (that needs no write) but its value cannot be written: the file ends.
  EXPECT_FALSE(Install("[HKEY_CURRENT_USER\\Software\\First]\nA=string:1\nB=dword:2\n"
                       "[HKEY_CLASSES_ROOT\\Existing]\nIgnored=text\nC=string:3\nD=string:4\n"
                       "[HKEY_CURRENT_USER\\Software\\Third]\nE=string:5\n"));
  // Everything written before the failing section stays, but C, D and the Third section are not
  // written. The untyped Ignored line is skipped and is not a failure.
  EXPECT_EQ(Dump(RegistryRoot::CurrentUser),
            (std::vector<std::string>{"Software", "Software\\First", "Software\\First|A=string:1",
                                      "Software\\First|B=dword:2"}));

  // A key that cannot be created only skips its own section.
  EXPECT_TRUE(Install("[HKEY_CLASSES_ROOT\\Missing]\nC=string:3\n[HKEY_CURRENT_USER\\Software\\Third]\nE=string:5\n"));
  // Creating Missing failed, yet Install returned true and went on to create Third.
  registry.RootKey = RegistryRoot::CurrentUser;
  EXPECT_TRUE(registry.KeyExists("Software\\Third"));

  // The same holds for removals: a delete that fails ends the file.
  EXPECT_FALSE(Uninstall("[-HKEY_CLASSES_ROOT\\Existing\\Sub]\n[-HKEY_CURRENT_USER\\Software\\Third]\n"));
  // The failed delete of Existing\Sub ends the file before Third is reached, so both keys survive.
  EXPECT_TRUE(registry.KeyExists("Software\\Third"));
  registry.RootKey = RegistryRoot::ClassesRoot;
  EXPECT_TRUE(registry.KeyExists("Existing\\Sub"));
}

// A missing file changes nothing, logs nothing and counts as success. A folder in the file's place
// is logged once with its name and still returns true. No store folder is created in either case.
TEST_F(IniToRegTest, MissingOrUnreadableFilesChangeNothing) {
  std::vector<std::string> logged;
  importer_.OnLog = [&](int, const std::string& text) { logged.push_back(text); };
  EXPECT_TRUE(importer_.Install(base_ + "/absent.ini"));
  EXPECT_TRUE(importer_.Uninstall(base_ + "/absent.ini"));
  EXPECT_TRUE(logged.empty());
  fs::create_directories(base_ + "/folder.ini");
  EXPECT_TRUE(importer_.Install(base_ + "/folder.ini"));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("folder.ini"), std::string::npos) << logged[0];
  EXPECT_FALSE(fs::exists(base_ + "/registry"));
}

TEST_F(IniToRegTest, MachineKeysAreSkippedForOrdinaryUsers) {
  std::string file = WriteFile("install.ini",
                               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ODBC\\ODBCINST.INI\\Demo]\nDriver=string:/opt/demo.so\n"
                               "[HKEY_CURRENT_USER\\Software\\After]\nB=string:2\n");
  // Under root the machine key is written first. Then the store is removed and permissions are
  // opened, so an unprivileged child can create the store and read the file.
  if (::geteuid() == 0) {
    // Root writes the machine-wide key; the rest runs as an ordinary user.
    EXPECT_TRUE(importer_.Install(file));
    EXPECT_EQ(Dump(RegistryRoot::LocalMachine).back(), "SOFTWARE\\ODBC\\ODBCINST.INI\\Demo|Driver=string:/opt/demo.so");
    fs::remove_all(base_ + "/registry");
    fs::permissions(base_, fs::perms::all);
    fs::permissions(file, fs::perms::owner_all | fs::perms::others_read);
  }
  // The child reports each failed check through its own exit code: 10 if dropping ids fails, and 1
  // to 3 for the three checks. The parent only requires a normal exit with status 0.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only a root run changes ids, and the group comes first, since a process that has given up
    // its user id can no longer change its group.
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) ::_exit(10);
    // A fresh importer for the child, with no log callback and no variable table.
    TIniToReg importer;
    if (!importer.Install(file)) ::_exit(1);
    if (!Dump(RegistryRoot::LocalMachine).empty()) ::_exit(2);
    if (Dump(RegistryRoot::CurrentUser).back() != "Software\\After|B=string:2") ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Parses a section name alone. One leading minus sets DeleteKey and is removed. The first word
// selects a root only when it is a full, upper-case root name. Anything else falls back to
// HKEY_CURRENT_USER with that first word dropped, so "--HKEY_USERS\x" gives x under
// HKEY_CURRENT_USER.
TEST(RegSectionName, RootSubkeyAndDeleteFlag) {
  struct Case {
    const char* section;
    RegistryRoot root;
    const char* subKey;
    bool deleteKey;
  } cases[] = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\ODBC\\ODBCINST.INI\\Some Driver", RegistryRoot::LocalMachine,
       "SOFTWARE\\ODBC\\ODBCINST.INI\\Some Driver", false},
      {"-HKEY_CURRENT_USER\\Software\\Vendor\\App", RegistryRoot::CurrentUser, "Software\\Vendor\\App", true},
      {"HKEY_CLASSES_ROOT\\.demo", RegistryRoot::ClassesRoot, ".demo", false},
      {"HKEY_USERS\\.DEFAULT", RegistryRoot::Users, ".DEFAULT", false},
      {"HKEY_PERFORMANCE_DATA\\x", RegistryRoot::PerformanceData, "x", false},
      {"HKEY_CURRENT_CONFIG\\Software", RegistryRoot::CurrentConfig, "Software", false},
      {"HKEY_DYN_DATA\\x", RegistryRoot::DynData, "x", false},
      {"hkey_local_machine\\Software\\Test", RegistryRoot::CurrentUser, "Software\\Test", false},
      {"HKLM\\Software", RegistryRoot::CurrentUser, "Software", false},
      {"HKEY_LOCAL_MACHINE", RegistryRoot::LocalMachine, "", false},
      {"Whatever", RegistryRoot::CurrentUser, "", false},
      {"-", RegistryRoot::CurrentUser, "", true},
      {"--HKEY_USERS\\x", RegistryRoot::CurrentUser, "x", true},
      {"\\Software\\X", RegistryRoot::CurrentUser, "Software\\X", false},
  };
  for (const Case& c : cases) {
    TRegSectionName parsed = ParseRegSectionName(c.section);
    EXPECT_EQ(parsed.Root, c.root) << c.section;
    EXPECT_EQ(parsed.SubKey, c.subKey) << c.section;
    EXPECT_EQ(parsed.DeleteKey, c.deleteKey) << c.section;
  }
}

// ProfileValue strips one matching pair of quotes, so a doubled pair keeps its inner quotes, while
// mixed or lone quotes stay. The result is then cut to kMaxProfileValueChars characters.
TEST(ProfileValue, QuotesAndLength) {
  EXPECT_EQ(ProfileValue("\"quoted\""), "quoted");
  EXPECT_EQ(ProfileValue("'single'"), "single");
  EXPECT_EQ(ProfileValue("\"\"two\"\""), "\"two\"");
  EXPECT_EQ(ProfileValue("\"mixed'"), "\"mixed'");
  EXPECT_EQ(ProfileValue("\""), "\"");
  EXPECT_EQ(ProfileValue(std::string(kMaxProfileValueChars + 5, 'x')), std::string(kMaxProfileValueChars, 'x'));
  // Characters, not bytes, are counted, and a character is never cut in half.
  std::string accented;
  // Each appended character takes two bytes, so cutting kMaxProfileValueChars plus one of them to
  // kMaxProfileValueChars characters leaves twice that many bytes.
  for (size_t i = 0; i < kMaxProfileValueChars + 1; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(ProfileValue(accented), accented.substr(0, 2 * kMaxProfileValueChars));
}

}  // namespace
}  // namespace quorvel
