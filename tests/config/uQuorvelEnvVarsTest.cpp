/*
 * Tests for the variable table that expands ##NAME## references in configuration values. Each test
 * builds a project under a fresh temporary root and points the program path there. It then binds a
 * TQuorvelEnvVars, made from a private environment table, to a TVariableList. The tests check
 * entry names and order, the built-in values, expansion of names and paths, the document root
 * taken from a configuration, failure when no temporary folder is usable, and expansion while
 * another thread writes the table. The destructor resets the testing hooks and the project
 * identifier so no test sees another's state.
 */
#include "config/uQuorvelEnvVars.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "config/uQuorvelHTTPIni.h"
#include "platform/Folders.h"
#include "platform/Paths.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The 35 built-in variables in the order the table must hold them.
const std::vector<std::string> kBuiltInOrder = {
    "TEMP", "FIREBIRD_TMP", "PROGRAMFILES", "WINDOWS", "SYSTEM", "IEXPLORER", "QUORVELPROJECTFOLDER", "QUORVELPATH",
    "QUORVEL_PROJECTFOLDER", "QUORVEL_COMMON_APPDATA", "PRODUCT_COMMON_APPDATA", "QUORVEL_PERSONAL",
    "PRODUCT_PERSONAL", "QUORVEL_PERSONAL_PROJECTFOLDER", "QUORVEL_PROGRAMS_PROJECTFOLDER",
    "PRODUCT_PERSONAL_PROJECTFOLDER", "PRODUCT_PROGRAMS_PROJECTFOLDER", "QUORVEL_PROJECTID", "QUORVEL_TEMP",
    "QUORVEL_PROGRAMFILES", "QUORVEL_WINDOWS", "QUORVEL_SYSTEM", "QUORVEL_PATH", "QUORVEL_SYSTEMDRIVE",
    "PRODUCT_PROJECTID", "PRODUCT_TEMP", "PRODUCT_PROGRAMFILES", "PRODUCT_WINDOWS", "PRODUCT_SYSTEM", "PRODUCT_PATH",
    "PRODUCT_SYSTEMDRIVE", "QUORVEL_DOCUMENTROOT", "PRODUCT_DOCUMENTROOT", "DOCUMENT_ROOT", "MACHINENAME"};

// A project laid out on disk: <root>/app/bin/quorvel is the program; the environment table names
// folders below <root> and a few plain variables.
class EnvVarsTest : public ::testing::Test {
 protected:
  EnvVarsTest() {
    // mkdtemp replaces the X's in the pattern's own buffer and creates the folder, so each fixture
    // gets a root no other test uses.
    std::string pattern = (fs::temp_directory_path() / "envvars-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const char* folder : {"app/bin", "home", "tmp", "data"}) fs::create_directories(Root(folder));
    // Makes root/app/bin the program folder, from which QUORVEL_PATH, PRODUCT_PATH and the default
    // document root are derived.
    platform::SetProgramPathForTesting(Root("app/bin/quorvel"));
    SetProjectIdentifier("");
  }
  ~EnvVarsTest() override {
    platform::SetProgramPathForTesting("");
    platform::SetPrivateTempBaseForTesting("");
    SetProjectIdentifier("");
    // The error_code form keeps a failed cleanup from throwing out of a destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string Root(const std::string& relative) const { return root_ + "/" + relative; }

  std::vector<std::string> BaseEnvironment() const {
    // Besides the three folders, the entries test name handling: a lower-case name, a value of
    // only blanks, and a name and value both padded.
    return {"HOME=" + Root("home"), "TMPDIR=" + Root("tmp"), "XDG_DATA_HOME=" + Root("data"), "FOO=bar",
            "lower=x", "BLANK=   ", "  PADDED  =  v  "};
  }

  // A fresh environment table and variables object bound to list.
  void BindWith(std::vector<std::string> entries) {
    // Builds a null-terminated array of entry pointers, the layout of a process environment block,
    // for the private table.
    std::vector<char*> pointers;
    for (auto& entry : entries) pointers.push_back(entry.data());
    pointers.push_back(nullptr);
    environment_ = std::make_unique<platform::ProcessEnvironment>(pointers.data());
    // vars_ is rebuilt on the new table before binding, so a test's entries never mix with those
    // of an earlier table.
    vars_ = std::make_unique<TQuorvelEnvVars>(*environment_);
    vars_->Bind(&list_);
  }
  void Bind() { BindWith(BaseEnvironment()); }

  std::vector<std::string> Names() const {
    // Collects names in the order the list holds them, which the ordering tests compare.
    std::vector<std::string> names;
    for (const auto& entry : list_.Entries()) names.push_back(entry.first);
    return names;
  }

  std::string root_;
  TVariableList list_;
  std::unique_ptr<platform::ProcessEnvironment> environment_;
  std::unique_ptr<TQuorvelEnvVars> vars_;
};

// Environment variables come first, upper-cased and prefixed with ENV_; the padded name is trimmed
// and the blank-valued one is left out. Then come the built-ins, then entries set after binding.
TEST_F(EnvVarsTest, TableHoldsEnvironmentThenBuiltInsThenLaterAdditions) {
  Bind();
  list_.Set("QUORVEL_WEBSERVER_PORT", "8080");
  std::vector<std::string> names = Names();

  const std::vector<std::string> envNames = {"ENV_HOME", "ENV_TMPDIR", "ENV_XDG_DATA_HOME", "ENV_FOO", "ENV_LOWER",
                                             "ENV_PADDED"};
  ASSERT_GE(names.size(), envNames.size() + 1);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + envNames.size()), envNames);

  // Built-ins whose folder does not exist here are absent; the rest keep the table order.
  std::vector<std::string> builtIns(names.begin() + envNames.size(), names.end() - 1);
  std::vector<std::string> expected;
  // The expected order is kBuiltInOrder filtered to the names present, so the check holds
  // whichever folders exist on the machine.
  std::copy_if(kBuiltInOrder.begin(), kBuiltInOrder.end(), std::back_inserter(expected),
               [&](const std::string& name) { return list_.IndexOf(name) >= 0; });
  EXPECT_EQ(builtIns, expected);
  // These built-ins do not depend on any folder existing and must be present on every machine.
  for (const char* always : {"TEMP", "QUORVEL_PATH", "PRODUCT_PATH", "QUORVEL_SYSTEMDRIVE", "DOCUMENT_ROOT", "MACHINENAME"})
    EXPECT_GE(list_.IndexOf(always), 0) << always;
  EXPECT_EQ(names.back(), "QUORVEL_WEBSERVER_PORT");
}

TEST_F(EnvVarsTest, SecondBindRefreshesValuesInPlace) {
  Bind();
  list_.Set("QUORVEL_WEBSERVER_PORT", "8080");
  std::vector<std::string> before = Names();
  ASSERT_EQ(list_.Value("QUORVEL_PATH"), Root("app/bin"));

  fs::create_directories(Root("other"));
  platform::SetProgramPathForTesting(Root("other/quorvel"));
  // Rebinds the same list after the program has moved. Names keep their order and the later
  // addition survives, while the path values are recomputed.
  vars_->Bind(&list_);

  EXPECT_EQ(Names(), before);
  EXPECT_EQ(list_.Value("QUORVEL_PATH"), Root("other"));
  EXPECT_EQ(list_.Value("PRODUCT_PATH"), Root("other"));
  EXPECT_EQ(list_.Value("DOCUMENT_ROOT"), Root("other/www"));
  EXPECT_EQ(list_.Value("QUORVEL_WEBSERVER_PORT"), "8080");
}

TEST_F(EnvVarsTest, BuiltInValues) {
  SetProjectIdentifier("P-1");
  Bind();
  // The personal folder depends on the machine, so the expected values are built from the one the
  // table holds.
  const std::string personal = list_.Value("QUORVEL_PERSONAL");
  ASSERT_FALSE(personal.empty());
  struct Case {
    const char* name;
    std::string expected;
  };
  // The TEMP-like names follow TMPDIR, and COMMON_APPDATA follows XDG_DATA_HOME. The project
  // folders join the personal folder, "quorvel" and the identifier "P-1". With no configuration,
  // the document root is www below the program folder.
  const Case cases[] = {
      {"TEMP", Root("tmp")},
      {"FIREBIRD_TMP", Root("tmp")},
      {"QUORVEL_TEMP", Root("tmp")},
      {"PRODUCT_TEMP", Root("tmp")},
      {"PROGRAMFILES", "/opt"},
      {"QUORVEL_PROGRAMFILES", "/opt"},
      {"WINDOWS", "/etc"},
      {"PRODUCT_WINDOWS", "/etc"},
      {"SYSTEM", "/usr/lib"},
      {"QUORVEL_SYSTEM", "/usr/lib"},
      {"QUORVELPATH", Root("app/bin")},
      {"QUORVEL_PATH", Root("app/bin")},
      {"QUORVEL_SYSTEMDRIVE", "/"},
      {"PRODUCT_SYSTEMDRIVE", "/"},
      {"QUORVEL_COMMON_APPDATA", Root("data")},
      {"PRODUCT_COMMON_APPDATA", Root("data")},
      {"PRODUCT_PERSONAL", personal},
      {"QUORVEL_PERSONAL_PROJECTFOLDER", personal + "/quorvel/P-1"},
      {"PRODUCT_PERSONAL_PROJECTFOLDER", personal + "/quorvel/P-1"},
      {"QUORVEL_PROJECTID", "P-1"},
      {"PRODUCT_PROJECTID", "P-1"},
      {"QUORVEL_DOCUMENTROOT", Root("app/bin/www")},
      {"PRODUCT_DOCUMENTROOT", Root("app/bin/www")},
      {"DOCUMENT_ROOT", Root("app/bin/www")},
      {"MACHINENAME", MachineNameValue(platform::MachineName())},
      {"ENV_FOO", "bar"},
      {"ENV_PADDED", "v"},
      // Folders that do not exist on this machine leave their variable undefined.
      {"QUORVEL_PROJECTFOLDER", ""},
      {"QUORVELPROJECTFOLDER", ""},
      {"QUORVEL_PROGRAMS_PROJECTFOLDER", ""},
      {"ENV_BLANK", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(list_.Value(c.name), c.expected) << c.name;
}

TEST_F(EnvVarsTest, MachineNameIsTrimmedLowerCaseWithLoopbackFallback) {
  struct Case {
    const char* computerName;
    const char* expected;
  };
  const Case cases[] = {{"MyHost", "myhost"}, {"  BUILD-Box\n", "build-box"}, {"", "127.0.0.1"}, {"   ", "127.0.0.1"}};
  for (const auto& c : cases) EXPECT_EQ(MachineNameValue(c.computerName), c.expected) << c.computerName;

  Bind();
  std::string machine = list_.Value("MACHINENAME");
  EXPECT_EQ(machine, MachineNameValue(platform::MachineName()));
  EXPECT_FALSE(std::any_of(machine.begin(), machine.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }));
}

TEST_F(EnvVarsTest, ExpandSubstitutesInOnePassInTableOrder) {
  Bind();
  const std::string temp = Root("tmp");
  // Entries are added in an order that makes table order matter: REFERS_LATER before LATER, and
  // REFERS_EARLIER after EARLIER.
  list_.Set("REFERS_LATER", "<##LATER##>");
  list_.Set("LATER", "v");
  list_.Set("EARLIER", "e");
  list_.Set("REFERS_EARLIER", "<##EARLIER##>");
  list_.Set("SELF", "[##SELF##]");
  list_.Set("BACKSLASHED", R"(a\b)");
  struct Case {
    const char* text;
    std::string expected;
  };
  // Names match in any case, and every occurrence is replaced. Each entry is substituted once, in
  // table order. The ##LATER## that REFERS_LATER inserts is therefore replaced when LATER's turn
  // comes, while the ##EARLIER## that REFERS_EARLIER inserts comes after EARLIER's turn and stays.
  // SELF does not loop, unknown and blank names stay as written, a stray # beside a reference is
  // kept, and a backslash in a value is copied unchanged.
  const Case cases[] = {
      {"##QUORVEL_TEMP##", temp},
      {"##quorvel_temp##", temp},
      {"##Quorvel_Temp##/x", temp + "/x"},
      {"##LATER##-##later##-##LATER##", "v-v-v"},
      {"##ENV_FOO## ##ENV_foo##", "bar bar"},
      {"##ENV_LOWER##", "x"},
      {"##ENV_BLANK##", "##ENV_BLANK##"},
      {"##NO_SUCH_NAME##", "##NO_SUCH_NAME##"},
      {"##QUORVEL_MYSQL_PORT##", "##QUORVEL_MYSQL_PORT##"},
      {"#LATER# ##LATER #LATER##", "#LATER# ##LATER #LATER##"},
      {"###LATER##", "#v"},
      {"##LATER####later##", "vv"},
      {"##LATER###", "v#"},
      {"####", "####"},
      {"##LATER", "##LATER"},
      {"##REFERS_LATER##", "<v>"},
      {"##REFERS_EARLIER##", "<##EARLIER##>"},
      {"##SELF##", "[##SELF##]"},
      {"##BACKSLASHED##\\c", R"(a\b\c)"},
      {"", ""},
      {"no variables at all", "no variables at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(vars_->Expand(c.text), c.expected) << c.text;
}

TEST_F(EnvVarsTest, PathExpansionUsesSlashesAndControlsTheFinalDelimiter) {
  Bind();
  // A value written with backslashes, including a final one.
  list_.Set("WINLIKE", R"(\srv\data\)");
  const std::string program = Root("app/bin");
  struct Case {
    const char* text;
    std::string noDelimiter, withDelimiter;
  };
  // Backslashes become slashes, and any final delimiter is dropped, then added once or not at all.
  // The root "/" and the empty text stay as they are in both forms.
  const Case cases[] = {
      {R"(##QUORVEL_PATH##\www)", program + "/www", program + "/www/"},
      {R"(##QUORVEL_PATH##\www\)", program + "/www", program + "/www/"},
      {"##WINLIKE##", "/srv/data", "/srv/data/"},
      {"##QUORVEL_SYSTEMDRIVE##", "/", "/"},
      {"relative", "relative", "relative/"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vars_->ExpandPathNoDelimiter(c.text), c.noDelimiter) << c.text;
    EXPECT_EQ(vars_->ExpandPathWithDelimiter(c.text), c.withDelimiter) << c.text;
  }
}

TEST_F(EnvVarsTest, ExpandProgramPathSubstitutesOnlyTheProgramFolder) {
  // Needs no bind: only QUORVEL_PATH and PRODUCT_PATH, in any case, are replaced by the program
  // folder, and the backslash after them is not converted.
  const std::string program = Root("app/bin");
  struct Case {
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {R"(##QUORVEL_PATH##\www)", program + R"(\www)"},
      {"##quorvel_path##/a ##Product_Path##/b", program + "/a " + program + "/b"},
      {"##QUORVEL_TEMP##", "##QUORVEL_TEMP##"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandProgramPath(c.text), c.expected) << c.text;
}

TEST_F(EnvVarsTest, ConfigurationGivesDocumentRootAndProjectFolders) {
  SetProjectIdentifier("P-2");
  THTTPIni ini;
  ini.Main.ProjectName = "Demo";
  Bind();
  // SetIni makes the configuration's project name and document root take part in the next Bind.
  vars_->SetIni(&ini);
  const std::string personal = list_.Value("QUORVEL_PERSONAL");
  struct Case {
    const char* documentRoot;
    std::string expected;
  };
  // The program path is substituted and backslashes turn to slashes. A relative path is taken from
  // the program folder, "." and ".." are resolved and the final slash is dropped. An absolute path
  // is kept, apart from its final slash.
  const Case cases[] = {
      {R"(##QUORVEL_PATH##\www)", Root("app/bin/www")},
      {R"(..\site\)", Root("app/site")},  // beside the program's folder
      {"../../shared/web/", Root("shared/web")},
      {"##product_path##/./pub", Root("app/bin/pub")},
      {"/srv/www/", "/srv/www"},
      // Only the program path is substituted here; other variables stay as written.
      {"##QUORVEL_TEMP##", Root("app/bin/##QUORVEL_TEMP##")},
  };
  for (const auto& c : cases) {
    ini.Main.DocumentRoot = c.documentRoot;
    // Values are computed at Bind, so the list is rebound after each change of DocumentRoot.
    vars_->Bind(&list_);
    EXPECT_EQ(list_.Value("QUORVEL_DOCUMENTROOT"), c.expected) << c.documentRoot;
    EXPECT_EQ(list_.Value("DOCUMENT_ROOT"), c.expected) << c.documentRoot;
  }
  // The project name from the configuration replaces "quorvel" in the project folders.
  EXPECT_EQ(list_.Value("QUORVEL_PERSONAL_PROJECTFOLDER"), personal + "/Demo/P-2");
  EXPECT_EQ(list_.Value("PRODUCT_PERSONAL_PROJECTFOLDER"), personal + "/Demo/P-2");
}

TEST_F(EnvVarsTest, BindRaisesTheSystemErrorWhenNoTempFolderWorks) {
  std::string file = Root("file");
  std::ofstream(file) << "x";
  // A folder named with the user's id and made writable by everybody stands under the fallback
  // base, where Bind would make its private temporary folder.
  std::string planted = Root("shared/quorvel-" + std::to_string(::getuid()));
  fs::create_directories(planted);
  fs::permissions(planted, fs::perms(0777));
  platform::SetPrivateTempBaseForTesting(Root("shared"));

  try {
    // TMPDIR names a path below a regular file, so it cannot be used. Bind falls back to the
    // planted folder, which it must refuse.
    BindWith({"TMPDIR=" + file + "/below"});
    FAIL() << "Bind accepted a temporary folder writable by everybody";
  } catch (const std::system_error& error) {
    // The error must carry the EACCES text and the planted path, so the message shows which folder
    // was refused.
    EXPECT_THAT(error.what(), HasSubstr(std::strerror(EACCES)));
    EXPECT_THAT(error.what(), HasSubstr(planted));
  }
}

TEST_F(EnvVarsTest, BindWithoutListChangesNothing) {
  Bind();
  list_.Set("MINE", "1");
  // A null list leaves the list bound before in place, so its entries still expand.
  vars_->Bind(nullptr);
  EXPECT_EQ(vars_->Expand("##MINE##"), "1");

  // Never bound: references stay as written, while path expansion still converts slashes and drops
  // the final delimiter.
  TQuorvelEnvVars unbound;
  EXPECT_EQ(unbound.Expand("##TEMP##"), "##TEMP##");
  EXPECT_EQ(unbound.ExpandPathNoDelimiter(R"(a\b\)"), "a/b");
}

// Readers expand "##A##,##B##" while the main thread sets A and then B to the same generation
// number and adds and removes entries (which moves the table in memory). One expansion holds the
// table's lock for its whole pass, so it may see B one generation behind A, never ahead of it.
// The padding between A and B widens the window in which a pass without the lock would go wrong.
TEST_F(EnvVarsTest, ExpansionIsConsistentWhileTheMainThreadWrites) {
  constexpr int kGenerations = 3000;
  constexpr int kReaders = 4;
  constexpr int kPadding = 200;
  Bind();
  // A and B are set kPadding entries apart in the table.
  list_.Set("A", "0");
  for (int i = 0; i < kPadding; ++i) list_.Set("PAD_" + std::to_string(i), "p");
  list_.Set("B", "0");

  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        std::string text = vars_->Expand("##A##,##B##");
        size_t comma = text.find(',');
        int a = std::stoi(text.substr(0, comma));
        int b = std::stoi(text.substr(comma + 1));
        // Each expansion must show B equal to A or one generation behind it.
        if (!(b == a || b == a - 1)) faults.fetch_add(1);
      }
    });
  }
  // Each generation sets A first and B last, with the entry additions and removals between them.
  for (int generation = 1; generation <= kGenerations; ++generation) {
    list_.Set("A", std::to_string(generation));
    list_.Set("EXTRA_" + std::to_string(generation % 7), std::string(generation % 50 + 1, 'x'));
    list_.Set("EXTRA_" + std::to_string((generation + 3) % 7), "");
    list_.Set("B", std::to_string(generation));
  }
  done.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(faults.load(), 0);
  // Once the readers have stopped, both names must hold the last generation.
  EXPECT_EQ(vars_->Expand("##A##,##B##"), std::to_string(kGenerations) + "," + std::to_string(kGenerations));
}

}  // namespace
}  // namespace quorvel
