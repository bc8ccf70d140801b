// The file databases (SQLite, Access, SQL Server Compact) through the real program: their folder
// copied to the hard disk or used in place, and what a PHP page of the project is told about it.
// SQLite is used for real by the page, on a copy of a database shipped on read-only media.
#include <unistd.h>

#include <cstdio>
#include <tuple>

#include <gtest/gtest.h>

#include "../../app/ProjectFolderFixture.h"
#include "EngineTestSupport.h"

namespace quorvel::testing {
namespace {

// hash % 80 is 0..79, so the first port is one of 37100, 37110, … 37890. Tests with different
// names usually get different blocks of ten ports and can run side by side, but two names may hash
// to the same block.
int FirstPortOfThisTest() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  size_t hash = std::hash<std::string>{}(std::string(info->name()));
  return 37100 + static_cast<int>(hash % 80) * 10;
}

class FileDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/php-cgi")) GTEST_SKIP() << "php-cgi is not installed (scripts/setup.sh)";
  }
  void TearDown() override {
    EndCleanly(run_);
    // Restores write permission that the read-only test removed, so the test home can be deleted.
    // The folder may not exist, so errors are silenced and the status is ignored.
    [[maybe_unused]] int status = std::system(("chmod -R u+w '" + Shipped().string() + "' 2>/dev/null").c_str());
  }

  // Starts the project with the given database section and a web server running PHP; returns
  // the address of the page.
  std::string StartProject(const std::string& section) {
    // The PID file is where WaitForPublishedPort reads the port. [CGI0] sends .php pages to
    // php-cgi, and the test's database section is appended last.
    project_.WriteIni("[Main]\nProjectID=FILEDB-TEST\nPIDFile=##QUORVEL_PATH##/quorvel.pid\n"
                      "[WebServer]\nStart=1\nIP=127.0.0.1\nPort=" + std::to_string(FirstPortOfThisTest()) +
                      "\nLogLevel=2\nLogPath=##QUORVEL_PATH##/quorvel.log\n"
                      "[CGI0]\nPath=/usr/bin/php-cgi\nExtensions=.php\nParams=\"%s\"\n" + section);
    run_.emplace(project_.StartCapturingStderr());
    int port = WaitForPublishedPort(project_.Folder() / "quorvel.pid");
    return "http://127.0.0.1:" + std::to_string(port);
  }
  // Only the body is returned, with a 20 s limit; a failed request gives an empty string.
  std::string Page(const std::string& url) { return CommandOutput("curl -s -m 20 '" + url + "'"); }
  fs::path Shipped() const { return project_.Folder() / "data"; }
  // The copy goes in DestinationDir under the DatabaseVersion, which every section written here
  // sets to 2.
  fs::path Copy() const { return project_.Folder() / "copies/2"; }

  TestHome home_;
  ProjectFolder project_{home_, "project"};
  std::optional<ProgramRun> run_;
};

struct Kind {
  const char* section;
  const char* variable;  // the part after QUORVEL_
};
struct Mode {
  const char* name;
  const char* keys;
};

// Combine gives 3 kinds × 3 modes = 9 tests.
class FileDatabaseFolderTest : public FileDatabaseTest, public ::testing::WithParamInterface<std::tuple<Kind, Mode>> {};

TEST_P(FileDatabaseFolderTest, TheApplicationIsToldWhereTheFilesAreAndWhetherItMayWrite) {
  const auto& [kind, mode] = GetParam();
  WriteFile(Shipped() / "orders.db", "the shipped database");
  const std::string v = kind.variable;
  // For each of the three names the page prints the QUORVEL_ value or "(none)". It adds a mark
  // when the PRODUCT_ value differs, so each expected page also shows that both prefixes agree.
  WriteFile(project_.Folder() / "www/where.php",
            "<?php foreach (['DATADIR', 'WRITABLE', 'DATABASEVERSION'] as $n) {\n"
            "  $q = getenv('QUORVEL_" + v + "_' . $n); $p = getenv('PRODUCT_" + v + "_' . $n);\n"
            "  echo $n, '=', $q === false ? '(none)' : $q, $q === $p ? '' : ' (PRODUCT_ differs)', \"\\n\"; }\n");
  std::string url = StartProject(std::string("[") + kind.section + "]\nDataDir=##QUORVEL_PATH##/data\n"
                                 "DestinationDir=##QUORVEL_PATH##/copies\nDatabaseVersion=2\n" + mode.keys);
  std::string page = Page(url + "/where.php");
  const std::string mname = mode.name;
  if (mname == "InPlace") {
    EXPECT_EQ(page, "DATADIR=(none)\nWRITABLE=(none)\nDATABASEVERSION=(none)\n");
    EXPECT_FALSE(fs::exists(Copy()));
  } else if (mname == "Copied") {
    EXPECT_EQ(page, "DATADIR=" + Copy().string() + "\nWRITABLE=1\nDATABASEVERSION=2\n");
    EXPECT_EQ(ReadFile(Copy() / "orders.db"), "the shipped database");
  } else {  // the user said No to the copy (headless: the default button answers)
    EXPECT_EQ(page, "DATADIR=" + Shipped().string() + "\nWRITABLE=0\nDATABASEVERSION=2\n");
    EXPECT_FALSE(fs::exists(Copy() / "orders.db"));
  }
  EXPECT_EQ(EndCleanly(run_), 0);
}

INSTANTIATE_TEST_SUITE_P(
    KindsAndModes, FileDatabaseFolderTest,
    ::testing::Combine(::testing::Values(Kind{"SQLite", "SQLITE"}, Kind{"MsAccess", "MSACCESS"}, Kind{"MSQLCE", "MSQLCE"}),
                       ::testing::Values(Mode{"InPlace", "CopyDataToHardDisk=0\n"}, Mode{"Copied", "CopyDataToHardDisk=1\n"},
                                         Mode{"Declined", "CopyDataToHardDisk=1\nAskUserForCopy=1\n"
                                                          "AskUserForCopyDefaultButton=No\n"})),
    [](const ::testing::TestParamInfo<std::tuple<Kind, Mode>>& param) {
      // For example "SQLiteCopied" or "MSQLCEDeclined".
      return std::string(std::get<0>(param.param).section) + std::get<1>(param.param).name;
    });

TEST_F(FileDatabaseTest, APhpPageWritesToTheCopyOfASQLiteDatabaseShippedReadOnly) {
  if (CommandOutput("php-cgi -m").find("pdo_sqlite") == std::string::npos) GTEST_SKIP() << "php-sqlite3 is not installed";
  fs::create_directories(Shipped());
  ASSERT_EQ(std::system(("sqlite3 '" + (Shipped() / "notes.db").string() +
                         "' \"CREATE TABLE note (text TEXT); INSERT INTO note VALUES ('shipped');\"").c_str()),
            0);
  const std::string before = ReadFile(Shipped() / "notes.db");
  // The shipped folder is made read-only, so any write to it fails. TearDown gives the write
  // permission back.
  ASSERT_EQ(std::system(("chmod -R a-w '" + Shipped().string() + "'").c_str()), 0);
  WriteFile(project_.Folder() / "www/notes.php",
            "<?php\n"
            "if (getenv('QUORVEL_SQLITE_WRITABLE') !== '1') { echo 'read-only'; exit; }\n"
            "$db = new PDO('sqlite:' . getenv('QUORVEL_SQLITE_DATADIR') . '/notes.db',\n"
            "              null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);\n"
            "$db->prepare('INSERT INTO note VALUES (?)')->execute([$_GET['add']]);\n"
            "echo implode(',', $db->query('SELECT text FROM note')->fetchAll(PDO::FETCH_COLUMN));\n");
  std::string url = StartProject("[SQLite]\nCopyDataToHardDisk=1\nDataDir=##QUORVEL_PATH##/data\n"
                                 "DestinationDir=##QUORVEL_PATH##/copies\nDatabaseVersion=2\nClearOnShutDown=1\n");
  // Each request adds one row to the copy, so the second request reads all three rows.
  EXPECT_EQ(Page(url + "/notes.php?add=first"), "shipped,first");
  EXPECT_EQ(Page(url + "/notes.php?add=second"), "shipped,first,second");
  // sqlite3 counts the rows in the copy itself, not through the page.
  EXPECT_EQ(CommandOutput("sqlite3 '" + (Copy() / "notes.db").string() + "' 'SELECT count(*) FROM note'"), "3\n");

  EXPECT_EQ(EndCleanly(run_), 0);
  // ClearOnShutDown=1 removes the copy once the program has ended.
  EXPECT_FALSE(fs::exists(Copy())) << "the copy is cleared at the end";
  EXPECT_EQ(ReadFile(Shipped() / "notes.db"), before) << "the medium is never written";
}

}  // namespace
}  // namespace quorvel::testing
