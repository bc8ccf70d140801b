// The real program starting the real MariaDB server on a project's data, as an unprivileged user.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "../../app/ProjectFolderFixture.h"
#include "EngineTestSupport.h"
#include "config/uScrambledText.h"

namespace quorvel::testing {
namespace {

constexpr const char* kServer = "/usr/sbin/mariadbd";

// Each test's first port: tests run side by side, each searching upward from its own.
int FirstPortOfThisTest() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  size_t hash = std::hash<std::string>{}(std::string(info->name()));
  // Bases run from 33100 to 33880 in steps of 20. For example, hash % 40 == 7 gives 33240.
  // Freeness is not checked here; the program's own search upward handles taken ports.
  return 33100 + static_cast<int>(hash % 40) * 20;
}

// mysqlKeys is appended after Port so that extra keys fall into the [MySQL] section. One test
// replaces the DataDir line by exact text, so that line's wording must stay.
std::string IniFor(const std::string& mysqlKeys, int firstPort) {
  return "[Main]\nProjectID=MYSQL-TEST\nPIDFile=##QUORVEL_PATH##/quorvel.pid\n"
         "[WebServer]\nStart=0\nLogLevel=2\nLogPath=##QUORVEL_PATH##/quorvel.log\n"
         "[MySQL]\nStart=1\nDataDir=##QUORVEL_PATH##/mysql/data\nShutDownOnExit=1\nPort=" +
         std::to_string(firstPort) + "\n" + mysqlKeys;
}

// Runs SQL through the client; the password goes through the environment, not the command line.
std::string Sql(int port, const std::string& sql, const std::string& password = "") {
  // -N -B prints rows without headers, one per line, so a single value comes back as "value\n".
  // The SQL is wrapped in double quotes and the password in single quotes, so neither may contain
  // its own quote.
  std::string command = (password.empty() ? std::string() : "MYSQL_PWD='" + password + "' ") +
                        "mariadb --no-defaults --connect-timeout=10 --protocol=tcp -h127.0.0.1 -P" +
                        std::to_string(port) + " -uroot -N -B -e \"" + sql + "\" 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    ::pclose(pipe);
  }
  return output;
}

// Sends signal to the server on dataFolder; the pattern's "[r]" keeps pkill's own shell, whose
// command line holds the pattern, from matching.
void SignalServerOn(const fs::path& dataFolder, const char* signal) {
  // For example, "KILL" gives pkill -KILL -f -- '--datadi[r]=<folder>'. The -- keeps the pattern,
  // which starts with dashes, from being read as an option.
  std::string command = std::string("pkill -") + signal + " -f -- '--datadi[r]=" + dataFolder.string() + "'";
  [[maybe_unused]] int status = std::system(command.c_str());
}

// A substring match, so a folder whose path extends dataFolder's, such as data2, also counts.
bool ServerRunsOn(const fs::path& dataFolder) {
  return AllCommandLines().find("--datadir=" + dataFolder.string()) != std::string::npos;
}

class MySQLServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) GTEST_SKIP() << "the server refuses root; run through tests/run-as-test-user.sh";
    if (!fs::exists(kServer)) GTEST_SKIP() << kServer << " is not installed (scripts/setup.sh test)";
  }
  // A run ended first lets the program stop its own server. The kill afterwards also ends a server
  // the deaf-server test left running on purpose.
  void TearDown() override {
    EndCleanly(run_);
    // A server a test stopped (SIGSTOP) must not outlive it.
    SignalServerOn(DataFolder(), "KILL");
  }

  // Starts the project and waits for the published port; -1 when none was published.
  int StartProject(const std::string& mysqlKeys = "") {
    project_.WriteIni(IniFor(mysqlKeys, firstPort_));
    logStart_ = Log().size();
    run_.emplace(project_.StartCapturingStderr());
    // Returns as soon as the port is published, which can be before the server accepts
    // connections, so tests follow it with WaitUntilStarted.
    return WaitForPublishedPort(PidFile(), "QUORVEL_MYSQL_PORT");
  }
  // The log of the latest start.
  std::string RunLog() const { return Log().substr(std::min(logStart_, Log().size())); }
  // Unlike a wait that watches the run, this keeps polling for the full 60 seconds even if the
  // program has already ended.
  bool WaitUntilStarted() {
    return WaitFor([&] { return RunLog().find("MySQL accepts connections") != std::string::npos; },
                   std::chrono::seconds(60));
  }
  fs::path PidFile() const { return project_.Folder() / "quorvel.pid"; }
  fs::path DataFolder() const { return project_.Folder() / "mysql/data"; }
  std::string Log() const { return ReadFile(project_.Folder() / "quorvel.log"); }
  std::string EngineLog() const { return ReadFile(DataFolder() / "mariadb.err"); }

  TestHome home_;
  ProjectFolder project_{home_, "project"};
  std::optional<ProgramRun> run_;
  int firstPort_ = FirstPortOfThisTest();
  size_t logStart_ = 0;
};

TEST_F(MySQLServiceTest, FirstStartMakesTheDataAndTheServerKeepsItAcrossAStop) {
  int port = StartProject();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_NE(Log().find("no data in " + DataFolder().string() + ", making a new database there"), std::string::npos);
  EXPECT_NE(Log().find("--bind-address=127.0.0.1"), std::string::npos) << "only this machine may connect";
  EXPECT_EQ(Sql(port, "CREATE DATABASE shop; CREATE TABLE shop.item (name TEXT); INSERT INTO shop.item VALUES ('kept');"), "");

  ASSERT_EQ(EndCleanly(run_), 0);
  // The shutdown must go through mariadb-admin, with the password masked in the log.
  EXPECT_NE(Log().find("Shutting down MySQL: /usr/bin/mariadb-admin --user=root --password=*** --port="), std::string::npos);
  EXPECT_NE(EngineLog().find("Shutdown complete"), std::string::npos) << "stopped by its tool, not killed";
  EXPECT_FALSE(ServerRunsOn(DataFolder()));

  port = StartProject();
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_EQ(Sql(port, "SELECT name FROM shop.item"), "kept\n");
}

// Data shipped on the medium is copied to the hard disk, the server runs on the copy, and the
// copy goes at the end when the project says so; the medium is never written.
TEST_F(MySQLServiceTest, ShippedDataIsCopiedToTheHardDiskAndRunOnThere) {
  int port = StartProject();
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_EQ(Sql(port, "CREATE DATABASE shop; CREATE TABLE shop.item (name TEXT); INSERT INTO shop.item VALUES ('shipped');"),
            "");
  ASSERT_EQ(EndCleanly(run_), 0);
  // What the packager ships: the data folder, read-only on the medium.
  const fs::path medium = project_.Folder() / "medium";
  fs::rename(DataFolder(), medium);
  // Removing the engine's error log lets the last check detect any write to the medium.
  fs::remove(medium / "mariadb.err");
  // Changes every entry below the medium and then the medium itself.
  auto setWritable = [&](bool writable) {
    auto option = writable ? fs::perm_options::add : fs::perm_options::remove;
    for (const auto& entry : fs::recursive_directory_iterator(medium)) fs::permissions(entry.path(), fs::perms::owner_write, option);
    fs::permissions(medium, fs::perms::owner_write, option);
  };
  setWritable(false);
  // The destructor makes the medium writable again however the test ends, including an early
  // return from a failed ASSERT.
  struct Restore {
    std::function<void()> undo;
    ~Restore() { undo(); }
  } restore{[&] { setWritable(true); }};

  // DatabaseVersion=2 is why the copy is expected in disk/2.
  std::string ini = IniFor("CopyDataToHardDisk=1\nDestinationDir=##QUORVEL_PATH##/disk\nDatabaseVersion=2\nClearOnShutDown=1\n",
                           firstPort_);
  const std::string shipped = "DataDir=##QUORVEL_PATH##/mysql/data";
  ini.replace(ini.find(shipped), shipped.size(), "DataDir=##QUORVEL_PATH##/medium");
  project_.WriteIni(ini);
  logStart_ = Log().size();
  run_.emplace(project_.StartCapturingStderr());
  port = WaitForPublishedPort(PidFile(), "QUORVEL_MYSQL_PORT");
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_NE(RunLog().find("Copying MySQL files from " + medium.string()), std::string::npos) << RunLog();
  EXPECT_TRUE(ServerRunsOn(project_.Folder() / "disk/2"));
  EXPECT_EQ(Sql(port, "SELECT name FROM shop.item"), "shipped\n");
  EXPECT_EQ(Sql(port, "INSERT INTO shop.item VALUES ('on the copy')"), "");

  ASSERT_EQ(EndCleanly(run_), 0);
  EXPECT_FALSE(fs::exists(project_.Folder() / "disk/2")) << "ClearOnShutDown removes the copy once the server ended";
  EXPECT_FALSE(fs::exists(medium / "mariadb.err")) << "the medium is never written";
}

TEST_F(MySQLServiceTest, ATakenPortMovesTheServerToTheNextAndPublishesIt) {
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(firstPort_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // SO_REUSEADDR plus listen make firstPort_ look taken until close at the end, so the published
  // port must be the next one.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  int port = StartProject();
  EXPECT_EQ(port, firstPort_ + 1);
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_EQ(Sql(port, "SELECT 1"), "1\n");
  ::close(blocker);
}

TEST_F(MySQLServiceTest, AServerThatFailsShowsItsOwnErrorText) {
  // mariadbd rejects the unknown option and exits, so the start fails with the engine's own
  // message.
  StartProject("CustomParams=--no-such-option-here\n");
  ASSERT_TRUE(WaitFor([&] { return Log().find("Error starting down MySQL") != std::string::npos; }, std::chrono::seconds(60)))
      << Log();
  // The engine's own words, in the log and in what the user is shown (stderr, headless).
  EXPECT_NE(Log().find("no-such-option-here"), std::string::npos) << Log();
  EXPECT_NE(ReadFile(project_.Stderr()).find("no-such-option-here"), std::string::npos);
  EXPECT_EQ(Log().find("MySQL accepts connections"), std::string::npos);
}

TEST_F(MySQLServiceTest, StopsWithAClientStillConnected) {
  int port = StartProject();
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  std::string command = "mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P" + std::to_string(port) +
                        " -uroot -e 'SELECT SLEEP(120)' >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Waits until the server lists the SLEEP query, so the stop below really happens with a client
  // connected.
  ASSERT_TRUE(WaitFor([&] { return Sql(port, "SHOW PROCESSLIST").find("SLEEP(120)") != std::string::npos; }));

  EXPECT_EQ(EndCleanly(run_), 0);
  EXPECT_FALSE(ServerRunsOn(DataFolder()));
  EXPECT_NE(EngineLog().find("Shutdown complete"), std::string::npos);
}

TEST_F(MySQLServiceTest, AKilledProgramsServerShutsDownByItselfAndTheNextStartRecovers) {
  int port = StartProject();
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_EQ(Sql(port, "CREATE DATABASE shop; CREATE TABLE shop.item (name TEXT); INSERT INTO shop.item VALUES ('safe');"), "");

  // Only the program is killed; the server must notice and shut down on its own.
  run_->Signal(SIGKILL);
  run_->Wait();
  // The server got a polite signal when the program died, and shut down by itself.
  EXPECT_TRUE(WaitFor([&] { return !ServerRunsOn(DataFolder()); }, std::chrono::seconds(30)));
  EXPECT_NE(EngineLog().find("Shutdown complete"), std::string::npos) << EngineLog();

  port = StartProject();
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_EQ(Sql(port, "SELECT name FROM shop.item"), "safe\n");
}

TEST_F(MySQLServiceTest, AServerThatIgnoresThePoliteSignalIsStoppedByTheNextStart) {
  // The engine the program starts does not act on SIGTERM: it runs the server and waits for it.
  WriteFile(project_.Folder() / "deaf-server.sh",
            "#!/bin/sh\ntrap ':' TERM\n/usr/sbin/mariadbd \"$@\" &\nserver=$!\n"
            "while kill -0 $server 2>/dev/null; do wait $server; done\n");
  fs::permissions(project_.Folder() / "deaf-server.sh", fs::perms::owner_all);
  StartProject("DemonPath=##QUORVEL_PATH##/deaf-server.sh\n");
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  run_->Signal(SIGKILL);
  run_->Wait();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // After the kill and a two-second pause, the deaf server must still run, which is the case the
  // next start has to handle.
  ASSERT_TRUE(ServerRunsOn(DataFolder()));

  int port = StartProject("DemonPath=##QUORVEL_PATH##/deaf-server.sh\n");
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_NE(RunLog().find("data folder " + DataFolder().string() + ") was left running by a copy that did not stop"),
            std::string::npos)
      << RunLog();
  EXPECT_NE(ReadFile(project_.Stderr()).find("was left running"), std::string::npos) << "the user is told";
  EXPECT_EQ(Sql(port, "SELECT 1"), "1\n");
}

TEST_F(MySQLServiceTest, AServerKilledWithTheProgramRecoversItsDataAndTheUserIsTold) {
  int port = StartProject();
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_EQ(Sql(port, "CREATE DATABASE shop; CREATE TABLE shop.item (name TEXT) ENGINE=InnoDB; "
                      "INSERT INTO shop.item VALUES ('committed');"),
            "");
  // An out-of-memory kill of both: the server has no chance to shut down.
  SignalServerOn(DataFolder(), "KILL");
  run_->Signal(SIGKILL);
  run_->Wait();
  ASSERT_TRUE(WaitFor([&] { return !ServerRunsOn(DataFolder()); }));

  port = StartProject();
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_EQ(Sql(port, "SELECT name FROM shop.item"), "committed\n");
  // The log must tell the user that the server recovered its data and nothing was deleted.
  EXPECT_NE(RunLog().find("It has recovered its data; nothing was deleted"), std::string::npos) << RunLog();
}

TEST_F(MySQLServiceTest, TheAdministratorsPasswordNeverShowsOnACommandLineOrInTheLog) {
  // A distinctive value, so finding it in any command line or log can only mean a leak.
  const std::string password = "Pw-7f3k-unique-9q";
  int port = StartProject();
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  std::string sql;
  // Sets the password on all three root hosts so that every way the client connects needs it.
  for (const char* host : {"localhost", "127.0.0.1", "::1"})
    sql += std::string("ALTER USER IF EXISTS root@'") + host + "' IDENTIFIED BY '" + password + "'; ";
  EXPECT_EQ(Sql(port, sql), "");
  ASSERT_EQ(EndCleanly(run_), 0);

  // Username and password go into the ini in scrambled form.
  port = StartProject("Username=" + ScrambleText("root") + "\nPassword=" + ScrambleText(password) + "\n");
  ASSERT_TRUE(WaitUntilStarted()) << Log();
  EXPECT_EQ(Sql(port, "SELECT 2", password), "2\n");
  run_->Signal(SIGTERM);
  std::string seen;
  while (!run_->Ended()) seen += AllCommandLines();
  EXPECT_EQ(seen.find(password), std::string::npos);
  EXPECT_EQ(Log().find(password), std::string::npos);
  EXPECT_NE(Log().find("--password=***"), std::string::npos);
  EXPECT_NE(EngineLog().find("Shutdown complete"), std::string::npos) << "the tool logged in with the password";
  // The options file that carried it is gone.
  for (const auto& entry : fs::recursive_directory_iterator(home_.Root()))
    EXPECT_EQ(entry.path().filename().string().find("mysql-admin"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace quorvel::testing
