/*
 * Tests the registry store, a tree of keys and typed values kept as one text file per root. The
 * RegistryFileFormat tests drive the parser and serializer directly; the RegistryStoreTest fixture
 * points the store folder at a fresh temporary folder through SetRegistryFolderForTesting, so each
 * TRegistry made in a test, and in any child forked from it, uses that folder. Forked children
 * check persistence between processes, concurrent writers and an unprivileged user's rights on the
 * machine root; the other tests cover case folding, access modes, deletion, lock and parse
 * failures, and where the folder comes from.
 */
#include "platform/RegistryStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/ProcessEnvironment.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

// All 256 byte values in order; string cases use substr(1), which drops the zero byte, while
// binary values take all of them.
std::string AllBytes() {
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  return bytes;
}

// Binary mode, so the file is compared byte for byte with the expected text.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs body in a child process and returns its exit status (0 = every check passed).
int RunInChild(const std::function<int()>& body) {
  // The child runs body and leaves with _exit, so it never returns into the test code and runs no
  // exit handlers; a child that did not exit normally, such as one killed by a signal, is reported
  // as 100, outside the codes the bodies return.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-registry-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    // The registry subfolder is not created here; the store makes it on its first write, which
    // FolderComesFromTheSetterThenTheEnvironment relies on.
    folder_ = base_ + "/registry";
    // From here on every TRegistry made without a folder of its own, in this process or a forked
    // child, uses folder_.
    SetRegistryFolderForTesting(folder_);
  }
  void TearDown() override {
    // Clearing the override before the folder goes lets later tests fall back to the environment
    // or the default.
    SetRegistryFolderForTesting("");
    fs::remove_all(base_);
  }
  // The file name is the root's name plus .registry, for example HKEY_CURRENT_USER.registry.
  std::string StoreFile(RegistryRoot root) const { return folder_ + "/" + std::string(RegistryRootName(root)) + ".registry"; }

  std::string base_;
  std::string folder_;
};

TEST(RegistryFileFormat, AnyBytesSurviveInNamesAndValues) {
  // Names and texts that could clash with the file syntax: empty, every byte but zero, quotes,
  // brackets, percent signs, CR LF, UTF-8, a backslash, and text that looks like a comment or a
  // value line.
  const std::string tricky[] = {"", "plain", AllBytes().substr(1), "a%b\"c[d]e", "line\r\nbreak", "caf\xC3\xA9", "back\\slash",
                                "; not a comment", "=string:\"x\""};
  RegistryKeyNode root;
  bool created = false;
  // The key path holds brackets, quotes and a percent sign followed by hex digits; created is
  // reused and not checked.
  RegistryKeyNode& key = CreateRegistryKey(root, {"Software", "Odd [Key] %41 \"q\"", "Empty child"}, created);
  CreateRegistryKey(root, {"Software", "Empty sibling"}, created);
  for (const std::string& text : tricky) {
    // Each text serves as a value name and as its own string data; the bin prefix gives the binary
    // value a separate name.
    key.SetValue({text, RegistryDataType::String, text, 0});
    key.SetValue({"bin" + text, RegistryDataType::Binary, AllBytes() + text, 0});
  }
  // 0xFFFFFFFF is the largest DWord.
  key.SetValue({"dword", RegistryDataType::DWord, {}, 0xFFFFFFFFu});
  // An empty name is the root key's default value.
  root.SetValue({"", RegistryDataType::String, "root default", 0});

  RegistryFileParseResult parsed = ParseRegistryFile(SerializeRegistryFile(root));
  ASSERT_TRUE(parsed.root) << parsed.error;
  // Serializing the parsed tree gives the same text again, so one round trip loses and reorders
  // nothing.
  EXPECT_EQ(SerializeRegistryFile(*parsed.root), SerializeRegistryFile(root));
  // The lookup uses other case in every component, so key names match without regard to case.
  const RegistryKeyNode* back = FindRegistryKey(*parsed.root, {"software", "ODD [KEY] %41 \"Q\"", "empty CHILD"});
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->values.size(), key.values.size());
  // Values come back in the order they were set, each equal to the original.
  for (size_t i = 0; i < key.values.size(); ++i) EXPECT_EQ(back->values[i], key.values[i]);
  EXPECT_NE(FindRegistryKey(*parsed.root, {"Software", "Empty sibling"}), nullptr);
  ASSERT_NE(parsed.root->FindValue(""), nullptr);
  EXPECT_EQ(parsed.root->FindValue("")->bytes, "root default");
}

TEST(RegistryFileFormat, DamagedFilesAreRejectedWithTheLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"\"v\"=string:\"x\"\n", "line 1: value outside a key"},
      {"[a]\n\"v\"=string:\"x\n", "line 2: malformed value line"},
      {"[a]\n\"v\"=dword:-1\n", "line 2: malformed value line"},
      {"[a]\n\"v\"=dword:4294967296\n", "line 2: malformed value line"},
      {"[a]\n\"v\"=binary:abc\n", "line 2: malformed value line"},
      {"[a]\n\"v\"=text:\"x\"\n", "line 2: malformed value line"},
      {"[a]\n\"v%4\"=string:\"x\"\n", "line 2: malformed value line"},
      {"; fine\n\n[a\n", "line 3: malformed key line"},
      {"[a\"b]\n", "line 1: malformed key path"},
      {"garbage\n", "line 1: value outside a key"},
  };
  // Line numbers count from 1 and include comment and blank lines, as the third case shows. A
  // DWord outside 0 to 4294967295, an odd number of hex digits, an unknown type, an incomplete %
  // escape and a quote in a key path are all rejected, and a line before any key is reported as
  // outside a key even when it is no value line.
  for (const Case& c : cases) {
    RegistryFileParseResult parsed = ParseRegistryFile(c.text);
    // A failed parse gives no root at all, only the error text.
    EXPECT_FALSE(parsed.root) << c.text;
    EXPECT_EQ(parsed.error, c.error) << c.text;
  }
}

TEST(RegistryFileFormat, PathsIgnoreEmptyComponentsAndLimitNameLength) {
  // Leading, doubled and trailing backslashes add no empty components; an empty string is the
  // empty path, the root.
  EXPECT_EQ(SplitRegistryPath("\\Software\\\\Vendor\\App\\"), (RegistryPath{"Software", "Vendor", "App"}));
  EXPECT_EQ(SplitRegistryPath(""), RegistryPath{});
  // kMaxRegistryKeyNameLength characters are allowed in one component; one more makes the whole
  // split fail.
  EXPECT_EQ(SplitRegistryPath(std::string(kMaxRegistryKeyNameLength, 'k')), RegistryPath{std::string(kMaxRegistryKeyNameLength, 'k')});
  EXPECT_FALSE(SplitRegistryPath("a\\" + std::string(kMaxRegistryKeyNameLength + 1, 'k')));
}

TEST_F(RegistryStoreTest, StoreFileIsTheDocumentedText) {
  // A TRegistry made without arguments works on the CurrentUser root, as the file read below
  // shows.
  TRegistry registry;
  ASSERT_TRUE(registry.OpenKey("\\Software\\Veltrane\\Quorvel", true));
  ASSERT_TRUE(registry.WriteString("DestinationDir", "/home/u/100%\n"));
  ASSERT_TRUE(registry.WriteInteger("Starts", 17));
  ASSERT_TRUE(registry.WriteBinaryData("Time", std::string("\x00\xa0\xfe", 3)));
  ASSERT_TRUE(registry.WriteString("", "default"));
  // After the header, each ancestor key gets its own bracket line, % is written as %25 and a
  // newline as %0A, binary data as lowercase hex, and the default value under the name ""; the
  // file is made 0600 in a 0700 folder.
  EXPECT_EQ(ReadWholeFile(StoreFile(RegistryRoot::CurrentUser)),
            "; Quorvel registry store: [key path] lines, then \"name\"=string:\"text\" | dword:<decimal> | binary:<hex>\n"
            "[Software]\n"
            "[Software\\Veltrane]\n"
            "[Software\\Veltrane\\Quorvel]\n"
            "\"DestinationDir\"=string:\"/home/u/100%25%0A\"\n"
            "\"Starts\"=dword:17\n"
            "\"Time\"=binary:00a0fe\n"
            "\"\"=string:\"default\"\n");
  struct stat info {};
  ASSERT_EQ(::stat(StoreFile(RegistryRoot::CurrentUser).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(RegistryStoreTest, NamesFoldCaseAndKeepTheirSpelling) {
  TRegistry registry;
  ASSERT_TRUE(registry.OpenKey("Software\\Veltrane\\Apps", true));
  ASSERT_TRUE(registry.WriteString("Port", "1"));
  // Opening an existing path in other case reuses its keys: no second Software or Veltrane key is
  // made.
  ASSERT_TRUE(registry.OpenKey("SOFTWARE\\VELTRANE\\zeta", true));
  ASSERT_TRUE(registry.OpenKey("software\\veltrane\\Alpha", true));

  ASSERT_TRUE(registry.OpenKey("\\SOFTWARE\\veltrane\\APPS", false));
  EXPECT_EQ(registry.ReadString("PORT"), "1");
  // Writing under another case replaces the value and keeps the first spelling, Port.
  ASSERT_TRUE(registry.WriteString("pOrT", "2"));
  EXPECT_EQ(registry.GetValueNames(), std::vector<std::string>{"Port"});
  EXPECT_EQ(registry.ReadString("port"), "2");

  ASSERT_TRUE(registry.OpenKey("SOFTWARE\\VELTRANE", false));
  // Key names keep their spelling and come in name order, not creation order.
  EXPECT_EQ(registry.GetKeyNames(), (std::vector<std::string>{"Alpha", "Apps", "zeta"}));
  registry.RootKey = RegistryRoot::CurrentUser;
  ASSERT_TRUE(registry.OpenKey("software", false));
  EXPECT_EQ(registry.GetKeyNames(), std::vector<std::string>{"Veltrane"});
  // KeyExists takes its path from the root, not from the open key.
  EXPECT_TRUE(registry.KeyExists("SOFTWARE\\VELTRANE\\APPS"));
}

TEST_F(RegistryStoreTest, TypedValuesReadBackAndMismatchesReadEmpty) {
  TRegistry registry;
  ASSERT_TRUE(registry.OpenKey("Software\\Types", true));
  // -1 is stored as a DWord and reads back as -1.
  ASSERT_TRUE(registry.WriteInteger("Negative", -1));
  ASSERT_TRUE(registry.WriteBool("Installed", true));
  ASSERT_TRUE(registry.WriteBinaryData("Blob", AllBytes()));
  ASSERT_TRUE(registry.WriteString("Text", AllBytes().substr(1)));

  TRegistry reader;
  ASSERT_TRUE(reader.OpenKeyReadOnly("Software\\Types"));
  EXPECT_EQ(reader.ReadInteger("Negative"), -1);
  EXPECT_TRUE(reader.ReadBool("Installed"));
  EXPECT_EQ(reader.ReadBinaryData("Blob"), AllBytes());
  EXPECT_EQ(reader.ReadString("Text"), AllBytes().substr(1));
  EXPECT_EQ(reader.GetDataType("Negative"), RegistryDataType::DWord);

  // Reading with the wrong type gives an empty result and WrongType, a missing value NotFound;
  // ReadInteger gives nullopt in place of a number.
  EXPECT_EQ(reader.ReadString("Negative"), "");
  EXPECT_EQ(reader.LastError(), RegistryError::WrongType);
  EXPECT_EQ(reader.ReadInteger("Text"), std::nullopt);
  EXPECT_EQ(reader.ReadString("Missing"), "");
  EXPECT_EQ(reader.LastError(), RegistryError::NotFound);
  // ReadBool of a missing value is false; ValueExists matches names without regard to case.
  EXPECT_FALSE(reader.ReadBool("Missing"));
  EXPECT_FALSE(reader.ValueExists("Missing"));
  EXPECT_TRUE(reader.ValueExists("BLOB"));
}

TEST_F(RegistryStoreTest, OpeningRulesFollowTheAccessAsked) {
  TRegistry registry;
  // Without create an absent key is NotFound; a component one character too long is InvalidName
  // even with create.
  EXPECT_FALSE(registry.OpenKey("Software\\Absent", false));
  EXPECT_EQ(registry.LastError(), RegistryError::NotFound);
  EXPECT_FALSE(registry.OpenKeyReadOnly("Software\\Absent"));
  EXPECT_FALSE(registry.KeyExists("Software\\Absent"));
  EXPECT_FALSE(registry.OpenKey("Software\\" + std::string(kMaxRegistryKeyNameLength + 1, 'x'), true));
  EXPECT_EQ(registry.LastError(), RegistryError::InvalidName);

  EXPECT_FALSE(registry.WriteString("Name", "no key open"));
  EXPECT_EQ(registry.LastError(), RegistryError::NoKeyOpen);

  ASSERT_TRUE(registry.OpenKey("Software\\Present", true));
  EXPECT_EQ(registry.CurrentPath(), "Software\\Present");
  ASSERT_TRUE(registry.OpenKeyReadOnly("\\Software\\Present"));
  // OpenKeyReadOnly refuses writes with AccessDenied but leaves the Access field as it was.
  EXPECT_FALSE(registry.WriteString("Name", "read only"));
  EXPECT_EQ(registry.LastError(), RegistryError::AccessDenied);
  EXPECT_EQ(registry.Access, kKeyAllAccess);

  // With write-only access, writes succeed and reads fail with AccessDenied and an empty result.
  registry.Access = kKeyWrite;
  ASSERT_TRUE(registry.OpenKey("Software\\Present", false));
  EXPECT_TRUE(registry.WriteString("Name", "write only"));
  EXPECT_EQ(registry.ReadString("Name"), "");
  EXPECT_EQ(registry.LastError(), RegistryError::AccessDenied);

  // The root key itself can hold values.
  registry.Access = kKeyAllAccess;
  // An empty path opens the root key.
  ASSERT_TRUE(registry.OpenKey("", false));
  EXPECT_TRUE(registry.WriteString("AtRoot", "yes"));
  EXPECT_EQ(registry.ReadString("atroot"), "yes");
  // CloseKey leaves no key open and clears CurrentPath.
  registry.CloseKey();
  EXPECT_FALSE(registry.HasOpenKey());
  EXPECT_EQ(registry.CurrentPath(), "");
}

TEST_F(RegistryStoreTest, RootsAreSeparateFiles) {
  TRegistry registry;
  // ClassesRoot and CurrentUser are kept in different files.
  registry.RootKey = RegistryRoot::ClassesRoot;
  ASSERT_TRUE(registry.OpenKey("Shared\\Key", true));
  ASSERT_TRUE(registry.WriteString("Owner", "classes"));
  registry.RootKey = RegistryRoot::CurrentUser;
  // The open key stays in the root it was opened in.
  EXPECT_EQ(registry.ReadString("Owner"), "classes");
  // KeyExists uses the new root and does not create its file.
  EXPECT_FALSE(registry.KeyExists("Shared\\Key"));
  EXPECT_TRUE(fs::exists(StoreFile(RegistryRoot::ClassesRoot)));
  EXPECT_FALSE(fs::exists(StoreFile(RegistryRoot::CurrentUser)));
}

TEST_F(RegistryStoreTest, DeleteKeyRemovesTheSubtreeAndNothingElse) {
  TRegistry registry;
  // Applause shares App's first letters but is another key, so deletion matches whole components.
  for (const char* path : {"Software\\App\\A\\Deep", "Software\\App\\B", "Software\\Applause"}) {
    ASSERT_TRUE(registry.OpenKey(path, true));
    ASSERT_TRUE(registry.WriteString("V", path));
  }
  ASSERT_TRUE(registry.OpenKey("Software\\App\\A\\Deep", false));
  // The open key lies inside the deleted subtree, so it is closed.
  ASSERT_TRUE(registry.DeleteKey("software\\APP"));
  EXPECT_FALSE(registry.HasOpenKey()) << "the open key was inside the deleted subtree";
  EXPECT_FALSE(registry.KeyExists("Software\\App"));
  EXPECT_FALSE(registry.KeyExists("Software\\App\\A\\Deep"));
  EXPECT_TRUE(registry.KeyExists("Software\\Applause"));

  // Deleting again is NotFound; a path of a single backslash splits to the root, which DeleteKey
  // refuses with InvalidName.
  EXPECT_FALSE(registry.DeleteKey("Software\\App"));
  EXPECT_EQ(registry.LastError(), RegistryError::NotFound);
  EXPECT_FALSE(registry.DeleteKey("\\"));
  EXPECT_EQ(registry.LastError(), RegistryError::InvalidName);

  ASSERT_TRUE(registry.OpenKey("Software\\Applause", false));
  // DeleteValue matches the name V without regard to case; a second delete is NotFound.
  EXPECT_TRUE(registry.DeleteValue("v"));
  EXPECT_FALSE(registry.DeleteValue("v"));
  EXPECT_EQ(registry.LastError(), RegistryError::NotFound);
}

TEST_F(RegistryStoreTest, KeyDeletedElsewhereIsNotResurrectedByAWrite) {
  TRegistry first;
  ASSERT_TRUE(first.OpenKey("Software\\Gone", true));
  TRegistry second;
  ASSERT_TRUE(second.DeleteKey("Software\\Gone"));
  // first still has the key open, but the write finds it gone from the stored file and fails with
  // NotFound instead of making it again.
  EXPECT_FALSE(first.WriteString("Late", "value"));
  EXPECT_EQ(first.LastError(), RegistryError::NotFound);
  EXPECT_FALSE(second.KeyExists("Software\\Gone"));
}

TEST_F(RegistryStoreTest, ValuesPersistAcrossProcesses) {
  // The child writes and exits; the parent reads through other case, then writes a value a new
  // child must see, so data passes through the file both ways.
  int status = RunInChild([] {
    TRegistry writer;
    bool ok = writer.OpenKey("Software\\Veltrane\\Quorvel\\Projects\\demo\\MySQL", true) &&
              writer.WriteString("DestinationDir", "C:\\data") && writer.WriteInteger("Starts", 3);
    return ok ? 0 : 1;
  });
  ASSERT_EQ(status, 0);
  TRegistry reader;
  ASSERT_TRUE(reader.OpenKey("software\\veltrane\\quorvel\\projects\\DEMO\\mysql", false));
  EXPECT_EQ(reader.ReadString("DestinationDir"), "C:\\data");
  EXPECT_EQ(reader.ReadInteger("Starts"), 3);

  ASSERT_TRUE(reader.WriteString("FromParent", "seen"));
  EXPECT_EQ(RunInChild([] {
              TRegistry childReader;
              return childReader.OpenKeyReadOnly("Software\\Veltrane\\Quorvel\\Projects\\demo\\MySQL") &&
                             childReader.ReadString("FromParent") == "seen"
                         ? 0
                         : 1;
            }),
            0);
}

TEST_F(RegistryStoreTest, ConcurrentWritersLoseNothing) {
  // Eight forked writers of 25 values each: even i, 13 values, go to the shared key and odd i, 12
  // values, to the writer's own, so 104 values compete for one key.
  constexpr int kWriters = 8;
  constexpr int kValuesEach = 25;
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      TRegistry registry;
      bool ok = true;
      for (int i = 0; i < kValuesEach && ok; ++i) {
        // Half of the writes go to one shared key, half to a key of the writer's own.
        std::string key = i % 2 == 0 ? "Software\\Shared" : "Software\\Writer" + std::to_string(writer);
        // A failed step stops this writer, and its exit code tells the parent.
        ok = registry.OpenKey(key, true) && registry.WriteInteger("w" + std::to_string(writer) + "v" + std::to_string(i), i);
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // Every child must be reaped and must have exited with 0.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  TRegistry registry;
  for (int writer = 0; writer < kWriters; ++writer) {
    // Each of the 200 values must be there, so no writer may have rewritten the file from contents
    // older than another writer's change.
    for (int i = 0; i < kValuesEach; ++i) {
      std::string key = i % 2 == 0 ? "Software\\Shared" : "Software\\Writer" + std::to_string(writer);
      ASSERT_TRUE(registry.OpenKeyReadOnly(key));
      EXPECT_EQ(registry.ReadInteger("w" + std::to_string(writer) + "v" + std::to_string(i)), i)
          << "writer " << writer << " value " << i;
    }
  }
  // A name starting with a dot counts as a leftover temporary file.
  for (const auto& entry : fs::directory_iterator(folder_))
    EXPECT_NE(entry.path().filename().string().front(), '.') << "temporary file left: " << entry.path();
}

TEST_F(RegistryStoreTest, MachineRootIsReadOnlyForOrdinaryUsers) {
  // As root, the machine key is written first; the folders are then opened to everyone so the
  // unprivileged child can reach them, and the machine file is made readable but not writable.
  if (::geteuid() == 0) {
    // Root writes the machine-wide key, then an ordinary user tries to change it.
    TRegistry admin;
    admin.RootKey = RegistryRoot::LocalMachine;
    ASSERT_TRUE(admin.OpenKey("SOFTWARE\\ODBC", true));
    ASSERT_TRUE(admin.WriteString("Driver", "machine"));
    fs::permissions(base_, fs::perms::all);
    fs::permissions(folder_, fs::perms::all);
    fs::permissions(StoreFile(RegistryRoot::LocalMachine), fs::perms::owner_read | fs::perms::others_read);
  }
  // Without root the child stays the current user and skips the check of the value root wrote.
  const bool machineKeyWritten = ::geteuid() == 0;
  int status = RunInChild([machineKeyWritten] {
    // Group ids are dropped before user ids, since after setresuid the process could no longer
    // change them; codes 10 and 11 report a failed drop.
    if (::geteuid() == 0 && ::setresgid(65534, 65534, 65534) != 0) return 10;
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) return 11;
    TRegistry user;
    user.RootKey = RegistryRoot::LocalMachine;
    // Each failed expectation returns its own code, naming the step. Writing the machine root
    // fails with AccessDenied for an existing key, a new key or a deletion, while reading it and
    // writing CurrentUser still work.
    if (user.OpenKey("SOFTWARE\\ODBC", true)) return 1;
    if (user.LastError() != RegistryError::AccessDenied) return 2;
    if (user.OpenKey("SOFTWARE\\New", true)) return 3;
    if (user.DeleteKey("SOFTWARE\\ODBC") || user.LastError() != RegistryError::AccessDenied) return 4;
    if (machineKeyWritten && (!user.OpenKeyReadOnly("SOFTWARE\\ODBC") || user.ReadString("Driver") != "machine")) return 5;
    user.RootKey = RegistryRoot::CurrentUser;
    if (!user.OpenKey("Software\\Mine", true) || !user.WriteString("Ok", "yes")) return 6;
    return 0;
  });
  EXPECT_EQ(status, 0);
  // Back in the root parent, the machine value is unchanged and the child added no key.
  if (::geteuid() == 0) {
    TRegistry reader;
    reader.RootKey = RegistryRoot::LocalMachine;
    ASSERT_TRUE(reader.OpenKeyReadOnly("SOFTWARE\\ODBC"));
    EXPECT_EQ(reader.ReadString("Driver"), "machine");
    EXPECT_FALSE(reader.KeyExists("SOFTWARE\\New"));
  }
}

TEST_F(RegistryStoreTest, FailedWriteLeavesTheStoredFileUntouched) {
  TRegistry registry;
  ASSERT_TRUE(registry.OpenKey("Software\\Kept", true));
  ASSERT_TRUE(registry.WriteString("Before", "1"));
  std::string before = ReadWholeFile(StoreFile(RegistryRoot::CurrentUser));
  // A lock file that cannot be opened makes every change of this root fail, even for root.
  fs::remove(folder_ + "/HKEY_CURRENT_USER.lock");
  // The earlier write may have left the lock file, so it is removed before a directory takes its
  // name.
  fs::create_directory(folder_ + "/HKEY_CURRENT_USER.lock");

  // The error is StoreUnusable and its text names the lock file.
  EXPECT_FALSE(registry.WriteString("After", "2"));
  EXPECT_EQ(registry.LastError(), RegistryError::StoreUnusable);
  EXPECT_NE(registry.LastErrorText().find("HKEY_CURRENT_USER.lock"), std::string::npos) << registry.LastErrorText();
  // Creating a key needs the lock; opening one that exists and reading do not, and the file's
  // bytes stay as they were.
  EXPECT_FALSE(registry.OpenKey("Software\\New", true));
  EXPECT_TRUE(registry.OpenKey("Software\\Kept", true)) << "opening an existing key needs no write";
  EXPECT_EQ(registry.ReadString("Before"), "1");
  EXPECT_EQ(ReadWholeFile(StoreFile(RegistryRoot::CurrentUser)), before);
}

TEST_F(RegistryStoreTest, DamagedStoreIsNeitherReadNorOverwritten) {
  // The folder is made by hand because the store has not written yet.
  fs::create_directories(folder_);
  const std::string damaged = "[Software]\nthis is not a value line\n";
  std::ofstream(StoreFile(RegistryRoot::CurrentUser)) << damaged;
  TRegistry registry;
  EXPECT_FALSE(registry.OpenKey("Software", true));
  EXPECT_EQ(registry.LastError(), RegistryError::StoreUnusable);
  EXPECT_NE(registry.LastErrorText().find("line 2"), std::string::npos) << registry.LastErrorText();
  EXPECT_FALSE(registry.DeleteKey("Software"));
  EXPECT_EQ(ReadWholeFile(StoreFile(RegistryRoot::CurrentUser)), damaged);
}

TEST_F(RegistryStoreTest, FolderComesFromTheSetterThenTheEnvironment) {
  EXPECT_EQ(RegistryFolder(), folder_);
  // A folder passed to the constructor serves that instance only; the setter's folder is not even
  // created.
  TRegistry own(RegistryRoot::CurrentUser, base_ + "/own");
  ASSERT_TRUE(own.OpenKey("Software\\X", true));
  EXPECT_TRUE(fs::exists(base_ + "/own/HKEY_CURRENT_USER.registry"));
  EXPECT_FALSE(fs::exists(folder_));

  SetRegistryFolderForTesting("");
  ProcessEnvironment& env = ProcessEnvironment::Instance();
  std::optional<std::string> saved = env.Get("QUORVEL_REGISTRY_DIR");
  // With the setter cleared the environment variable is used, its trailing slash removed.
  env.Set("QUORVEL_REGISTRY_DIR", base_ + "/from-env/");
  EXPECT_EQ(RegistryFolder(), base_ + "/from-env");
  env.Remove("QUORVEL_REGISTRY_DIR");
  // With neither set, the default folder ends in /quorvel/registry.
  EXPECT_TRUE(RegistryFolder().ends_with("/quorvel/registry")) << RegistryFolder();
  // The variable and the setter are put back so other tests see what they saw before.
  if (saved) env.Set("QUORVEL_REGISTRY_DIR", *saved);
  SetRegistryFolderForTesting(folder_);
}

TEST(RegistryRoots, NamesMatchWithExactCase) {
  // Root names match only in their exact upper case; CurrentUser and ClassesRoot are writable by
  // any user, LocalMachine only when running as root.
  EXPECT_EQ(RegistryRootFromName("HKEY_LOCAL_MACHINE"), RegistryRoot::LocalMachine);
  EXPECT_EQ(RegistryRootFromName("HKEY_DYN_DATA"), RegistryRoot::DynData);
  EXPECT_EQ(RegistryRootFromName("hkey_local_machine"), std::nullopt);
  EXPECT_EQ(RegistryRootName(RegistryRoot::PerformanceData), "HKEY_PERFORMANCE_DATA");
  EXPECT_TRUE(IsRegistryRootWritable(RegistryRoot::CurrentUser));
  EXPECT_TRUE(IsRegistryRootWritable(RegistryRoot::ClassesRoot));
  EXPECT_EQ(IsRegistryRootWritable(RegistryRoot::LocalMachine), ::geteuid() == 0);
}

}  // namespace
}  // namespace quorvel::platform
