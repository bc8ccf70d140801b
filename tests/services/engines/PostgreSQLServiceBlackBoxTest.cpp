// The real program starting the real PostgreSQL server on a project's data, as an unprivileged
// user: a new cluster on the first start, shipped data copied off read-only media, a taken port,
// a server that fails, a client still connected at the stop, a program killed with its server,
// and a PHP page that finds the server through the published port.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "../../app/ProjectFolderFixture.h"
#include "EngineTestSupport.h"

namespace quorvel::testing {
namespace {

constexpr const char* kServer = "/usr/lib/postgresql/15/bin/postgres";
constexpr const char* kClient = "/usr/lib/postgresql/15/bin/psql";

// Each test's first port: tests run side by side, each searching upward from its own.
int FirstPortOfThisTest() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  size_t hash = std::hash<std::string>{}(std::string(info->name()));
  return 35100 + static_cast<int>(hash % 40) * 20;
}

// Runs SQL through the server's own client over TCP, as the superuser a new cluster has.
std::string Sql(int port, const std::string& sql) {
  return CommandOutput(std::string(kClient) + " -X -q -At -h 127.0.0.1 -p " + std::to_string(port) +
                " -U postgres -d postgres -v ON_ERROR_STOP=1 -c \"" + sql + "\" 2>&1");
}

bool ServerRunsOn(const fs::path& dataFolder) {
  return AllCommandLines().find(" -D " + dataFolder.string() + " -p ") != std::string::npos;
}

// Any process working in the data folder: the server's own processes (checkpointer, sessions)
// run there and outlive a killed postmaster for a moment.
bool AnyProcessIn(const fs::path& dataFolder) {
  bool found = false;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::error_code error;
    if (fs::read_symlink(std::string("/proc/") + entry->d_name + "/cwd", error) == dataFolder) found = true;
  }
  if (proc) ::closedir(proc);
  return found;
}

// The postmaster's PID, from the lock file it keeps in its data folder.
pid_t ServerPid(const fs::path& dataFolder) { return std::atoi(ReadFile(dataFolder / "postmaster.pid").c_str()); }

class PostgreSQLServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) GTEST_SKIP() << "the server refuses root; run through tests/run-as-test-user.sh";
    if (!fs::exists(kServer)) GTEST_SKIP() << kServer << " is not installed (scripts/setup.sh test)";
  }
  void TearDown() override {
    EndCleanly(run_);
    for (const fs::path& folder : {DataFolder(), CopyFolder()})
      if (pid_t pid = ServerPid(folder); pid > 0 && ServerRunsOn(folder)) ::kill(pid, SIGKILL);
  }

  std::string IniFor(const std::string& keys, const std::string& webServerKeys, const std::string& sections) const {
    return "[Main]\nProjectID=PGSQL-TEST\nPIDFile=##QUORVEL_PATH##/quorvel.pid\n"
           "[WebServer]\nLogLevel=2\nLogPath=##QUORVEL_PATH##/quorvel.log\n" + webServerKeys +
           // The first occurrence of a key counts: the test's own keys come before the usual ones.
           "[PostgreSQL]\n" + keys + "Start=1\nDataDir=##QUORVEL_PATH##/pgsql/data\nShutDownOnExit=1\nFindFreePort=1\nPort=" +
           std::to_string(firstPort_) + "\n" + sections;
  }
  // Starts the project (RunLocally unless keys say otherwise) and waits for the published port.
  int StartProject(const std::string& keys = "RunLocally=1\n", const std::string& webServerKeys = "Start=0\n",
                   const std::string& sections = "") {
    project_.WriteIni(IniFor(keys, webServerKeys, sections));
    logStart_ = Log().size();
    run_.emplace(project_.StartCapturingStderr());
    return WaitForPublishedPort(PidFile(), "QUORVEL_POSTGRESQL_PORT");
  }
  std::string RunLog() const { return Log().substr(std::min(logStart_, Log().size())); }
  bool WaitUntilStarted() {
    return WaitFor([&] { return RunLog().find("PostgreSQL accepts connections") != std::string::npos; },
                   std::chrono::seconds(60));
  }
  bool WaitUntilFailed() {
    return WaitFor([&] { return RunLog().find("Error starting down PostgreSQL") != std::string::npos; },
                   std::chrono::seconds(60));
  }
  fs::path PidFile() const { return project_.Folder() / "quorvel.pid"; }
  fs::path DataFolder() const { return project_.Folder() / "pgsql/data"; }
  fs::path CopyFolder() const { return project_.Folder() / "copies/1"; }
  std::string Log() const { return ReadFile(project_.Folder() / "quorvel.log"); }
  std::string EngineLog(const fs::path& data) const { return ReadFile(data / "log/postgresql.log"); }

  TestHome home_;
  ProjectFolder project_{home_, "project"};
  std::optional<ProgramRun> run_;
  int firstPort_ = FirstPortOfThisTest();
  size_t logStart_ = 0;
};

TEST_F(PostgreSQLServiceTest, FirstStartMakesAClusterThatKeepsItsDataAcrossAStop) {
  int port = StartProject();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_NE(Log().find("no data in " + DataFolder().string() + ", making a new database cluster there"), std::string::npos);
  EXPECT_NE(Log().find("listen_addresses=127.0.0.1"), std::string::npos) << "only this machine may connect";
  // The server refuses a data folder others may read.
  struct stat info {};
  ASSERT_EQ(::stat(DataFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(Sql(port, "CREATE TABLE item (name TEXT); INSERT INTO item VALUES ('kept');"), "");
  // The port answers only on the loopback address.
  EXPECT_EQ(Sql(port, "SHOW listen_addresses"), "127.0.0.1\n");

  ASSERT_EQ(EndCleanly(run_), 0);
  EXPECT_NE(Log().find("Shutting down PostgreSQL: /usr/lib/postgresql/15/bin/pg_ctl stop -D \"" + DataFolder().string() +
                       "\" -m fast"),
            std::string::npos)
      << Log();
  EXPECT_NE(EngineLog(DataFolder()).find("received fast shutdown request"), std::string::npos) << "stopped by pg_ctl";
  EXPECT_NE(EngineLog(DataFolder()).find("database system is shut down"), std::string::npos);
  EXPECT_FALSE(ServerRunsOn(DataFolder()));

  port = StartProject();
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_EQ(RunLog().find("making a new database cluster"), std::string::npos);
  EXPECT_EQ(Sql(port, "SELECT name FROM item"), "kept\n");
}

TEST_F(PostgreSQLServiceTest, ShippedDataOnReadOnlyMediaIsCopiedAndTheCopyMadePrivate) {
  // A cluster made by a first run plays the data the project ships; the medium is read-only.
  int port = StartProject();
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_EQ(Sql(port, "CREATE TABLE item (name TEXT); INSERT INTO item VALUES ('shipped');"), "");
  ASSERT_EQ(EndCleanly(run_), 0);
  const std::string shipped = CommandOutput("cd '" + DataFolder().string() + "' && find . -type f | sort | xargs md5sum");
  ASSERT_EQ(std::system(("chmod -R a-w '" + DataFolder().string() + "'").c_str()), 0);

  port = StartProject("DestinationDir=##QUORVEL_PATH##/copies\nClearOnShutDown=1\n");
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_TRUE(ServerRunsOn(CopyFolder())) << AllCommandLines();
  EXPECT_EQ(Sql(port, "SELECT name FROM item"), "shipped\n");
  EXPECT_EQ(Sql(port, "INSERT INTO item VALUES ('written');"), "");
  struct stat info {};
  ASSERT_EQ(::stat(CopyFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ASSERT_EQ(EndCleanly(run_), 0);
  EXPECT_FALSE(ServerRunsOn(CopyFolder()));
  EXPECT_FALSE(fs::exists(CopyFolder())) << "the copy is cleared once its server has ended";
  EXPECT_EQ(CommandOutput("cd '" + DataFolder().string() + "' && find . -type f | sort | xargs md5sum"), shipped);
  ASSERT_EQ(std::system(("chmod -R u+w '" + DataFolder().string() + "'").c_str()), 0);
}

TEST_F(PostgreSQLServiceTest, ACopyWithNoShippedDataStartsWithANewCluster) {
  int port = StartProject("DestinationDir=##QUORVEL_PATH##/copies\n");
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_TRUE(ServerRunsOn(CopyFolder()));
  EXPECT_EQ(Log().find("Error copying"), std::string::npos) << Log();
  EXPECT_EQ(Sql(port, "SELECT 1"), "1\n");
}

TEST_F(PostgreSQLServiceTest, ATakenPortMovesTheServerToTheNextAndPublishesIt) {
  // Another test's server may sit on this test's first port: the next one held serves as well.
  int blocker = -1;
  for (int tries = 0; blocker < 0 && tries < 10; ++tries)
    if ((blocker = HoldPort(firstPort_)) < 0) firstPort_ += 2;
  ASSERT_GE(blocker, 0);
  int port = StartProject();
  EXPECT_EQ(port, firstPort_ + 1);
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_EQ(Sql(port, "SELECT 1"), "1\n");
  ::close(blocker);
}

struct FailureCase {
  const char* name;
  std::string keys;         // over RunLocally=1
  bool holdThePort;
  const char* engineWords;  // what the server itself said
};

class PostgreSQLFailureTest : public PostgreSQLServiceTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PostgreSQLFailureTest, AServerThatFailsShowsItsOwnWords) {
  const FailureCase& failure = GetParam();
  int blocker = failure.holdThePort ? HoldPort(firstPort_) : -1;
  StartProject("RunLocally=1\n" + failure.keys);
  ASSERT_TRUE(WaitUntilFailed()) << Log();
  EXPECT_NE(RunLog().find(failure.engineWords), std::string::npos) << RunLog();
  EXPECT_NE(ReadFile(project_.Stderr()).find(failure.engineWords), std::string::npos) << "the user is shown them too";
  EXPECT_EQ(RunLog().find("PostgreSQL accepts connections"), std::string::npos);
  EXPECT_EQ(EndCleanly(run_), 0);
  EXPECT_FALSE(ServerRunsOn(DataFolder()));
  if (blocker >= 0) ::close(blocker);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PostgreSQLFailureTest,
    ::testing::Values(
        // The port without the search: the server's own bind error, from its log.
        FailureCase{"PortTaken", "FindFreePort=0\n", true, "Address already in use"},
        // A setting it does not know ends it before its log is open: its own check says why.
        FailureCase{"UnknownSetting", "CustomParams=-c no_such_setting_here=1\n", false,
                    "unrecognized configuration parameter \"no_such_setting_here\""}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

TEST_F(PostgreSQLServiceTest, StopsWithAClientStillConnected) {
  int port = StartProject();
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  std::string command = std::string(kClient) + " -X -h 127.0.0.1 -p " + std::to_string(port) +
                        " -U postgres -d postgres -c 'SELECT pg_sleep(120)' >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_TRUE(WaitFor([&] {
    return Sql(port, "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep%'") == "1\n";
  }));

  EXPECT_EQ(EndCleanly(run_), 0);
  EXPECT_FALSE(AnyProcessIn(DataFolder())) << "the session ended with its server";
  EXPECT_NE(EngineLog(DataFolder()).find("database system is shut down"), std::string::npos);
  EXPECT_EQ(Log().find("did not stop within"), std::string::npos) << "the fast mode ends the session, no kill needed";
}

TEST_F(PostgreSQLServiceTest, AKilledProgramsServerShutsDownByItselfAndTheNextStartFindsTheData) {
  int port = StartProject();
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_EQ(Sql(port, "CREATE TABLE item (name TEXT); INSERT INTO item VALUES ('safe');"), "");
  run_->Signal(SIGKILL);
  run_->Wait();
  EXPECT_TRUE(WaitFor([&] { return !ServerRunsOn(DataFolder()); }, std::chrono::seconds(30)));
  EXPECT_NE(EngineLog(DataFolder()).find("received smart shutdown request"), std::string::npos);

  port = StartProject();
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_EQ(Sql(port, "SELECT name FROM item"), "safe\n");
}

TEST_F(PostgreSQLServiceTest, AServerKilledWithTheProgramRecoversItsData) {
  int port = StartProject();
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_EQ(Sql(port, "CREATE TABLE item (name TEXT); INSERT INTO item VALUES ('committed');"), "");
  // An out-of-memory kill of both: the server has no chance to shut down.
  pid_t server = ServerPid(DataFolder());
  ASSERT_GT(server, 0);
  ::kill(server, SIGKILL);
  run_->Signal(SIGKILL);
  run_->Wait();
  ASSERT_TRUE(WaitFor([&] { return !AnyProcessIn(DataFolder()); }));

  port = StartProject();
  ASSERT_TRUE(WaitUntilStarted()) << ReadFile(project_.Stderr());
  EXPECT_EQ(Sql(port, "SELECT name FROM item"), "committed\n");
  EXPECT_NE(RunLog().find("PostgreSQL was not stopped properly last time; it has recovered its data"), std::string::npos)
      << RunLog();
  ASSERT_EQ(EndCleanly(run_), 0);
  EXPECT_FALSE(AnyProcessIn(DataFolder()));
}

TEST_F(PostgreSQLServiceTest, APhpPageFindsTheServerThroughThePublishedVariables) {
  if (!fs::exists("/usr/bin/php-cgi")) GTEST_SKIP() << "php-cgi is not installed";
  if (CommandOutput("php -m").find("pdo_pgsql") == std::string::npos) GTEST_SKIP() << "php-pgsql is not installed";
  WriteFile(project_.Folder() / "www/index.php",
            "<?php\n"
            "$port = getenv('QUORVEL_POSTGRESQL_PORT');\n"
            "$db = new PDO(\"pgsql:host=127.0.0.1;port=$port;dbname=postgres\", 'postgres', '',\n"
            "              [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);\n"
            "$db->exec('CREATE TABLE IF NOT EXISTS visit (n INT)');\n"
            "$db->exec('INSERT INTO visit VALUES (1)');\n"
            "echo 'port ', $port, ' version ', getenv('PRODUCT_POSTGRESQL_DATABASEVERSION'), ' visits ',\n"
            "     $db->query('SELECT count(*) FROM visit')->fetchColumn();\n");
  int port = StartProject("RunLocally=1\nDatabaseVersion=7\n",
                          "Start=1\nIP=127.0.0.1\nPort=" + std::to_string(firstPort_ + 10) + "\n",
                          "[CGI0]\nPath=/usr/bin/php-cgi\nExtensions=.php\nParams=\"%s\"\n");
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  int webPort = WaitForPublishedPort(PidFile());
  ASSERT_GT(webPort, 0);
  std::string page = "curl -s -m 20 http://127.0.0.1:" + std::to_string(webPort) + "/index.php";
  EXPECT_EQ(CommandOutput(page), "port " + std::to_string(port) + " version 7 visits 1");
  EXPECT_EQ(CommandOutput(page), "port " + std::to_string(port) + " version 7 visits 2");
}

}  // namespace
}  // namespace quorvel::testing
