// The real program starting the real Firebird server on a project's data, as an unprivileged
// user: the first start without data or security database, shipped data and engine folder copied
// off read-only media, the project's templates never written, a taken port, a client still
// connected at the stop, a server that ignores the stop, a program killed with its server, the
// embedded engine, and a PHP page that finds the server through the published variables. After
// every test no server of the project is left, nor its private root.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "../../app/ProjectFolderFixture.h"
#include "EngineTestSupport.h"

namespace quorvel::testing {
namespace {

constexpr const char* kServer = "/usr/sbin/firebird";
constexpr const char* kClient = "/usr/bin/isql-fb";
// The account of a security database the program makes.
constexpr const char* kLogin = "-user SYSDBA -password masterkey";

// Each test's first port: tests run side by side, each searching upward from its own.
int FirstPortOfThisTest() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  size_t hash = std::hash<std::string>{}(std::string(info->name()));
  return 38100 + static_cast<int>(hash % 40) * 20;
}

// The Firebird servers this home's copies started: their root, named on their command line, is
// under the home's runtime folder.
std::vector<pid_t> ServersOf(const TestHome& home) {
  std::vector<pid_t> servers;
  const std::string mark = std::string(kServer) + " -e " + (home.Root() / "run").string();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::string commandLine = ReadFile(entry.path() / "cmdline");
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    if (commandLine.rfind(mark, 0) == 0) servers.push_back(std::stoi(name));
  }
  return servers;
}

// The private roots of this home's runs.
std::vector<std::string> RunFoldersOf(const TestHome& home) {
  std::vector<std::string> folders;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(home.Root() / "run/quorvel", error))
    if (entry.path().filename().string().rfind("firebird-", 0) == 0) folders.push_back(entry.path().string());
  return folders;
}

// "path md5" lines of every file below folder.
std::string Fingerprint(const fs::path& folder) {
  return CommandOutput("cd '" + folder.string() + "' && find . -type f | sort | xargs -r md5sum");
}

// The stop as the log tells it: SIGTERM first, the server's own shutdown; a kill only once the
// time-out has passed. (Debian's Firebird 3.0.11 now and then loses SIGTERM for good, a race in
// its shutdown thread's start, fixed in later releases: then the kill after the time-out ends it.)
::testing::AssertionResult StoppedPolitelyFirst(const std::string& log) {
  const size_t closing = log.find("Closing Firebird");
  if (closing == std::string::npos) return ::testing::AssertionFailure() << "no polite stop began:\n" << log;
  const std::string after = log.substr(closing);
  if (after.find("Firebird has stopped (exited with code 0)") != std::string::npos) return ::testing::AssertionSuccess();
  const size_t timeout = after.find("Firebird did not stop within");
  const size_t killed = after.find("Firebird has stopped (ended by signal 9)");
  if (timeout != std::string::npos && killed != std::string::npos && timeout < killed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "neither its own end nor a kill after the time-out:\n" << after;
}

class FirebirdServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) GTEST_SKIP() << "engines refuse root; run through tests/run-as-test-user.sh";
    if (!fs::exists(kServer) || !fs::exists(kClient))
      GTEST_SKIP() << kServer << " or " << kClient << " is not installed (scripts/setup.sh test)";
  }
  void TearDown() override {
    EndCleanly(run_);
    // Whatever way the run ended, nothing of it is left.
    EXPECT_TRUE(WaitFor([&] { return ServersOf(home_).empty(); }, std::chrono::seconds(20))) << AllCommandLines();
    for (pid_t pid : ServersOf(home_)) ::kill(pid, SIGKILL);
    EXPECT_TRUE(RunFoldersOf(home_).empty());
    [[maybe_unused]] int status = std::system(("chmod -R u+w '" + project_.Folder().string() + "' 2>/dev/null").c_str());
  }

  std::string IniFor(const std::string& keys, const std::string& webServerKeys, const std::string& sections) const {
    return "[Main]\nProjectID=FIREBIRD-TEST\nPIDFile=##QUORVEL_PATH##/quorvel.pid\n"
           "[WebServer]\nLogLevel=2\nLogPath=##QUORVEL_PATH##/quorvel.log\n" + webServerKeys +
           // The first occurrence of a key counts: the test's own keys come before the usual ones.
           "[Firebird]\n" + keys + "Start=1\nBaseDir=##QUORVEL_PATH##/firebird\nDataDir=##QUORVEL_PATH##/data\n"
           "ShutDownOnExit=1\nFindFreePort=1\nPort=" + std::to_string(firstPort_) + "\n" + sections;
  }
  // Starts the project (RunLocally unless keys say otherwise) and waits for the published port.
  int StartProject(const std::string& keys = "RunLocally=1\n", const std::string& webServerKeys = "Start=0\n",
                   const std::string& sections = "") {
    Launch(keys, webServerKeys, sections);
    return WaitForPublishedPort(PidFile(), "QUORVEL_FIREBIRD_PORT");
  }
  void Launch(const std::string& keys, const std::string& webServerKeys = "Start=0\n", const std::string& sections = "") {
    project_.WriteIni(IniFor(keys, webServerKeys, sections));
    logStart_ = Log().size();
    run_.emplace(project_.StartCapturingStderr());
  }
  std::string RunLog() const { return Log().substr(std::min(logStart_, Log().size())); }
  bool WaitUntilStarted() {
    return WaitFor([&] { return RunLog().find("Firebird accepts connections") != std::string::npos; }, std::chrono::seconds(60));
  }
  bool WaitUntilFailed() {
    return WaitFor([&] { return RunLog().find("Error starting down Firebird") != std::string::npos; }, std::chrono::seconds(60));
  }
  // Runs SQL through the server's own client over TCP; database "" for a CREATE DATABASE script.
  std::string Sql(int port, const std::string& database, const std::string& sql) const {
    const fs::path script = home_.Temp() / "script.sql";
    WriteFile(script, "SET HEADING OFF;\n" + sql + "\n");
    const std::string target = database.empty() ? "" : " 'inet://127.0.0.1:" + std::to_string(port) + "/" + database + "'";
    return CommandOutput(std::string(kClient) + " -q -b " + kLogin + " -i '" + script.string() + "'" + target + " 2>&1");
  }
  std::string CreateDatabase(int port, const fs::path& file) const {
    return Sql(port, "", "CREATE DATABASE 'inet://127.0.0.1:" + std::to_string(port) + "/" + file.string() +
                             "' USER 'SYSDBA' PASSWORD 'masterkey' DEFAULT CHARACTER SET UTF8;");
  }
  static std::string Words(const std::string& output) {
    std::string words;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream parts(line);
      for (std::string word; parts >> word;) words += (words.empty() ? "" : " ") + word;
    }
    return words;
  }
  // A database made through a first run in place, with one row: the data a project ships.
  void ShipDatabaseWithRow(const std::string& value) {
    int port = StartProject();
    ASSERT_TRUE(WaitUntilStarted()) << Log();
    ASSERT_EQ(CreateDatabase(port, DataFolder() / "app.fdb"), "");
    ASSERT_EQ(Sql(port, (DataFolder() / "app.fdb").string(),
                  "CREATE TABLE item (name VARCHAR(20)); COMMIT; INSERT INTO item VALUES ('" + value + "'); COMMIT;"),
              "");
    ASSERT_EQ(EndCleanly(run_), 0);
  }
  fs::path PidFile() const { return project_.Folder() / "quorvel.pid"; }
  fs::path EngineFolder() const { return project_.Folder() / "firebird"; }
  fs::path DataFolder() const { return project_.Folder() / "data"; }
  std::string Log() const { return ReadFile(project_.Folder() / "quorvel.log"); }

  TestHome home_;
  ProjectFolder project_{home_, "project"};
  std::optional<ProgramRun> run_;
  int firstPort_ = FirstPortOfThisTest();
  size_t logStart_ = 0;
};

TEST_F(FirebirdServiceTest, FirstStartWithoutDataMakesTheSecurityDatabaseAndTheDataStaysAcrossAStop) {
  int port = StartProject();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_NE(Log().find("no security database, making"), std::string::npos) << Log();
  EXPECT_TRUE(fs::is_directory(DataFolder()));
  // Only this machine may connect.
  EXPECT_NE(CommandOutput("ss -Hltn 'sport = :" + std::to_string(port) + "'").find("127.0.0.1:" + std::to_string(port)),
            std::string::npos);
  EXPECT_EQ(CreateDatabase(port, DataFolder() / "app.fdb"), "");
  EXPECT_EQ(Sql(port, (DataFolder() / "app.fdb").string(),
                "CREATE TABLE item (name VARCHAR(20)); COMMIT; INSERT INTO item VALUES ('kept'); COMMIT;"),
            "");
  EXPECT_NE(Words(Sql(port, (DataFolder() / "app.fdb").string(), "SELECT name FROM item;")).find("kept"), std::string::npos);
  // A wrong password is refused: the account is a real one.
  EXPECT_NE(CommandOutput(std::string(kClient) + " -q -user SYSDBA -password wrong 'inet://127.0.0.1:" +
                          std::to_string(port) + "/" + (DataFolder() / "app.fdb").string() + "' </dev/null 2>&1")
                .find("password"),
            std::string::npos);

  ASSERT_EQ(EndCleanly(run_), 0);
  EXPECT_TRUE(StoppedPolitelyFirst(Log()));
  EXPECT_TRUE(ServersOf(home_).empty());

  port = StartProject();
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_EQ(Words(Sql(port, (DataFolder() / "app.fdb").string(), "SELECT name FROM item;")), "kept");
}

TEST_F(FirebirdServiceTest, TheProjectsTemplatesAreNeverWrittenAndTheRunsRootIsPrivateAndGoesAtTheEnd) {
  // A shipped engine folder on a read-only medium: its configuration names variables, and its only
  // port line is commented out, as in the server's own sample file.
  WriteFile(EngineFolder() / "firebird.conf", "#RemoteServicePort = 3050\nDefaultDbCachePages = 2048\n");
  WriteFile(EngineFolder() / "databases.conf", "app = ##QUORVEL_FIREBIRD_DATADIR##/app.fdb\n");
  fs::create_directories(DataFolder());
  const std::string shipped = Fingerprint(EngineFolder());
  ASSERT_EQ(std::system(("chmod -R a-w '" + EngineFolder().string() + "'").c_str()), 0);

  int port = StartProject();
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  // The alias was filled in with the published data folder: the server found it.
  EXPECT_EQ(CreateDatabase(port, "app"), "");
  EXPECT_TRUE(fs::exists(DataFolder() / "app.fdb"));
  const std::vector<std::string> roots = RunFoldersOf(home_);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(fs::status(roots[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string conf = ReadFile(fs::path(roots[0]) / "firebird.conf");
  EXPECT_NE(conf.find("#RemoteServicePort = 3050\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("RemoteServicePort=" + std::to_string(port) + "\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("RemoteBindAddress=127.0.0.1\n"), std::string::npos) << conf;
  EXPECT_NE(ReadFile(fs::path(roots[0]) / "databases.conf").find("app = " + DataFolder().string() + "/app.fdb"),
            std::string::npos);

  ASSERT_EQ(EndCleanly(run_), 0);
  EXPECT_FALSE(fs::exists(roots[0]));
  EXPECT_EQ(Fingerprint(EngineFolder()), shipped) << "nothing expanded, added or removed in the shipped folder";
}

TEST_F(FirebirdServiceTest, ShippedDataAndEngineFolderAreCopiedOffReadOnlyMediaAndClearedAtTheEnd) {
  WriteFile(EngineFolder() / "databases.conf", "app = ##QUORVEL_FIREBIRD_DATADIR##/app.fdb\n");
  ShipDatabaseWithRow("shipped");
  const std::string shipped = Fingerprint(project_.Folder() / "data") + Fingerprint(EngineFolder());
  ASSERT_EQ(std::system(("chmod -R a-w '" + DataFolder().string() + "' '" + EngineFolder().string() + "'").c_str()), 0);

  int port = StartProject("DestinationDir=##QUORVEL_PATH##/copies/engine\nDestinationDataDir=##QUORVEL_PATH##/copies/data\n"
                          "DatabaseVersion=3\nClearOnShutDown=1\n");
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  const fs::path dataCopy = project_.Folder() / "copies/data/3";
  EXPECT_TRUE(fs::exists(dataCopy / "app.fdb"));
  // The security database is made in the engine's copy, never on the medium.
  EXPECT_TRUE(fs::exists(project_.Folder() / "copies/engine/security3.fdb"));
  EXPECT_EQ(Words(Sql(port, "app", "SELECT name FROM item;")), "shipped");
  EXPECT_EQ(Sql(port, "app", "INSERT INTO item VALUES ('written'); COMMIT;"), "");

  ASSERT_EQ(EndCleanly(run_), 0);
  EXPECT_FALSE(fs::exists(dataCopy)) << "the data copy is cleared once its server has ended";
  EXPECT_FALSE(fs::exists(project_.Folder() / "copies/engine")) << "and so is the engine's";
  EXPECT_EQ(Fingerprint(project_.Folder() / "data") + Fingerprint(EngineFolder()), shipped);
}

TEST_F(FirebirdServiceTest, ATakenPortMovesTheServerToTheNextAndPublishesIt) {
  // Another test's server may sit on this test's first port: the next one held serves as well.
  int blocker = -1;
  for (int tries = 0; blocker < 0 && tries < 10; ++tries)
    if ((blocker = HoldPort(firstPort_)) < 0) firstPort_ += 2;
  ASSERT_GE(blocker, 0);
  int port = StartProject();
  EXPECT_EQ(port, firstPort_ + 1);
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_EQ(CreateDatabase(port, DataFolder() / "app.fdb"), "");
  ::close(blocker);
}

struct FailureCase {
  const char* name;
  std::string keys;    // over RunLocally=1
  std::string conf;    // the project's firebird.conf, when not empty
  bool holdThePort;
  const char* words;   // what the user is told
};
void PrintTo(const FailureCase& value, std::ostream* out) { *out << value.name; }

class FirebirdFailureTest : public FirebirdServiceTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FirebirdFailureTest, AServerThatCannotStartSaysWhyAndLeavesNothing) {
  const FailureCase& failure = GetParam();
  int blocker = failure.holdThePort ? HoldPort(firstPort_) : -1;
  if (!failure.conf.empty()) WriteFile(EngineFolder() / "firebird.conf", failure.conf);
  Launch("RunLocally=1\n" + failure.keys);
  ASSERT_TRUE(WaitUntilFailed()) << Log();
  EXPECT_NE(RunLog().find(failure.words), std::string::npos) << RunLog();
  EXPECT_NE(ReadFile(project_.Stderr()).find(failure.words), std::string::npos) << "the user is shown them too";
  EXPECT_EQ(RunLog().find("Firebird accepts connections"), std::string::npos);
  EXPECT_TRUE(ServersOf(home_).empty());
  EXPECT_EQ(EndCleanly(run_), 0);
  if (blocker >= 0) ::close(blocker);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FirebirdFailureTest,
    ::testing::Values(
        // The server would wait for a taken port in silence: the program names it instead.
        FailureCase{"PortTakenWithoutTheSearch", "FindFreePort=0\n", "", true, "is taken by another program"},
        // An address the project asks for that is not this machine's: the server's own words, from
        // its error stream.
        FailureCase{"AddressNotOfThisMachine", "", "RemoteBindAddress = 10.255.255.1\n", false,
                    "Cannot assign requested address"},
        FailureCase{"ProgramMissing", "DemonPath=##QUORVEL_PATH##/bin/firebird\n", "", false, "/bin/firebird is missing"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

TEST_F(FirebirdServiceTest, StopsWithAClientStillConnected) {
  int port = StartProject("RunLocally=1\nShutDownTimeout=3000\n");
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  ASSERT_EQ(CreateDatabase(port, DataFolder() / "app.fdb"), "");
  // A session that stays: the client waits on its shell while attached.
  WriteFile(home_.Temp() / "wait.sql", "SELECT 1 FROM rdb$database;\nSHELL sleep 20;\n");
  const std::string client = std::string(kClient) + " -q " + kLogin + " -i '" + (home_.Temp() / "wait.sql").string() +
                             "' 'inet://127.0.0.1:" + std::to_string(port) + "/" + (DataFolder() / "app.fdb").string() + "'";
  ASSERT_EQ(std::system((client + " >/dev/null 2>&1 &").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] {
    return Words(Sql(port, (DataFolder() / "app.fdb").string(),
                     "SELECT COUNT(*) FROM mon$attachments WHERE mon$attachment_id <> CURRENT_CONNECTION "
                     "AND mon$remote_protocol IS NOT NULL;")) == "1";
  }));

  const auto stopAsked = std::chrono::steady_clock::now();
  EXPECT_EQ(EndCleanly(run_), 0);
  // The session does not hold the stop up: at most the time-out and the kill.
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, std::chrono::seconds(8));
  EXPECT_TRUE(StoppedPolitelyFirst(Log()));
}

TEST_F(FirebirdServiceTest, AServerThatDoesNotEndIsKilledAfterTheShutDownTimeout) {
  StartProject("RunLocally=1\nShutDownTimeout=1500\n");
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  const std::vector<pid_t> servers = ServersOf(home_);
  ASSERT_EQ(servers.size(), 1u);
  // A stopped process takes no SIGTERM: it stands for a server that hangs.
  ::kill(servers[0], SIGSTOP);

  EXPECT_EQ(EndCleanly(run_), 0);
  EXPECT_NE(Log().find("Firebird did not stop within 1500 ms; ending it"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Firebird has stopped (ended by signal 9)"), std::string::npos) << Log();
}

TEST_F(FirebirdServiceTest, AKilledProgramsServerEndsAndTheNextStartFindsTheData) {
  int port = StartProject();
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  ASSERT_EQ(CreateDatabase(port, DataFolder() / "app.fdb"), "");
  ASSERT_EQ(Sql(port, (DataFolder() / "app.fdb").string(),
                "CREATE TABLE item (name VARCHAR(20)); COMMIT; INSERT INTO item VALUES ('safe'); COMMIT;"),
            "");
  run_->Signal(SIGKILL);
  run_->Wait();
  // The kernel hands the server SIGTERM; one that lost it is stopped by the next start.
  WaitFor([&] { return ServersOf(home_).empty(); }, std::chrono::seconds(10));
  const std::vector<std::string> left = RunFoldersOf(home_);
  EXPECT_EQ(left.size(), 1u) << "a killed program cannot remove its root";

  port = StartProject();
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_NE(RunLog().find("the private root of a run that was killed"), std::string::npos) << RunLog();
  const std::vector<std::string> now = RunFoldersOf(home_);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now, left) << "each run's root has a name of its own";
  EXPECT_EQ(ServersOf(home_).size(), 1u) << "only this run's server";
  EXPECT_EQ(Words(Sql(port, (DataFolder() / "app.fdb").string(), "SELECT name FROM item;")), "safe");
}

// The variables a page of the project is told.
const char* const kVariablesPage =
    "<?php foreach (['BASEDIR', 'DATADIR', 'DATABASEVERSION', 'PORT'] as $n) {\n"
    "  $q = getenv('QUORVEL_FIREBIRD_' . $n); $p = getenv('PRODUCT_FIREBIRD_' . $n);\n"
    "  echo $n, '=', $q === false ? '(none)' : $q, $q === $p ? '' : ' (PRODUCT_ differs)', \"\\n\"; }\n";

TEST_F(FirebirdServiceTest, TheEmbeddedEngineGetsItsCopiedDataAndNoServer) {
  if (!fs::exists("/usr/bin/php-cgi")) GTEST_SKIP() << "php-cgi is not installed";
  WriteFile(DataFolder() / "app.fdb", "shipped");
  WriteFile(project_.Folder() / "www/where.php", kVariablesPage);
  Launch("UseEmbedded=1\nDestinationDir=##QUORVEL_PATH##/copies/engine\n"
         "DestinationDataDir=##QUORVEL_PATH##/copies/data\nDatabaseVersion=2\n",
         "Start=1\nIP=127.0.0.1\nPort=" + std::to_string(firstPort_ + 10) + "\n",
         "[CGI0]\nPath=/usr/bin/php-cgi\nExtensions=.php\nParams=\"%s\"\n");
  int webPort = WaitForPublishedPort(PidFile());
  ASSERT_GT(webPort, 0);
  EXPECT_EQ(CommandOutput("curl -s -m 20 http://127.0.0.1:" + std::to_string(webPort) + "/where.php"),
            "BASEDIR=" + EngineFolder().string() + "\nDATADIR=" + (project_.Folder() / "copies/data/2").string() +
                "\nDATABASEVERSION=2\nPORT=(none)\n");
  EXPECT_EQ(ReadFile(project_.Folder() / "copies/data/2/app.fdb"), "shipped");
  EXPECT_FALSE(fs::exists(project_.Folder() / "copies/engine")) << "the application loads the engine itself";
  EXPECT_NE(Log().find("Firebird runs embedded in the application: no server is started"), std::string::npos);
  EXPECT_TRUE(ServersOf(home_).empty());
  EXPECT_TRUE(RunFoldersOf(home_).empty());
  ASSERT_EQ(EndCleanly(run_), 0);
  EXPECT_EQ(Log().find("Closing Firebird"), std::string::npos) << "nothing to stop";
}

TEST_F(FirebirdServiceTest, APhpPageReadsARowThroughThePublishedVariables) {
  if (!fs::exists("/usr/bin/php-cgi")) GTEST_SKIP() << "php-cgi is not installed";
  if (CommandOutput("php-cgi -m").find("PDO_Firebird") == std::string::npos)
    GTEST_SKIP() << "php8.2-interbase is not installed";
  ShipDatabaseWithRow("from the table");
  WriteFile(project_.Folder() / "www/index.php",
            "<?php\n"
            "$port = getenv('QUORVEL_FIREBIRD_PORT');\n"
            "$file = getenv('QUORVEL_FIREBIRD_DATADIR') . '/app.fdb';\n"
            "$db = new PDO(\"firebird:dbname=127.0.0.1/$port:$file;charset=UTF8\", 'SYSDBA', 'masterkey',\n"
            "              [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);\n"
            "echo 'version ', getenv('PRODUCT_FIREBIRD_DATABASEVERSION'), ': ',\n"
            "     trim($db->query('SELECT name FROM item')->fetchColumn());\n");
  int port = StartProject("RunLocally=1\nDatabaseVersion=7\n",
                          "Start=1\nIP=127.0.0.1\nPort=" + std::to_string(firstPort_ + 10) + "\n",
                          "[CGI0]\nPath=/usr/bin/php-cgi\nExtensions=.php\nParams=\"%s\"\n");
  ASSERT_GT(port, 0);
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  int webPort = WaitForPublishedPort(PidFile());
  ASSERT_GT(webPort, 0);
  EXPECT_EQ(CommandOutput("curl -s -m 20 http://127.0.0.1:" + std::to_string(webPort) + "/index.php"),
            "version 7: from the table");
}

}  // namespace
}  // namespace quorvel::testing
