// The real program running the real Java engines of the system (HSQLDB 1.8, Tomcat 10) on a
// project, as an unprivileged user; and the JBoss- and Railo-shaped services, which this system
// cannot run, failing with the reason. Java starts slowly: each test starts as few engines as its
// point needs.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "../../app/ProjectFolderFixture.h"
#include "EngineTestSupport.h"

namespace quorvel::testing {
namespace {

// Black-box tests that start the real program on a project folder whose ini turns on HSQLDB,
// Tomcat, JBoss or Railo, then judge it by its log, its stderr, the ports it publishes in the pid
// file and the Java processes it leaves. JavaEnginesTest writes the ini and notes the log's length
// before each start, so RunLog covers only that start. TearDown ends the run and kills whatever
// still names the test's folders. Each test takes its own block of ports from a hash of its name;
// PortBlocker occupies one of them to force the program elsewhere. TomcatTest adds a Tomcat
// instance whose JSP page queries HSQLDB through the published variables.
constexpr const char* kJava = "/usr/lib/jvm/default-java/bin/java";
constexpr const char* kHsqldbJar = "/usr/share/java/hsqldb1.8.0.jar";
constexpr const char* kCatalina = "/usr/share/tomcat10/bin/catalina.sh";
constexpr const char* kJspCompiler = "/usr/share/java/eclipse-jdt-core.jar";
const fs::path kSqlClient = fs::path(QUORVEL_SOURCE_DIR) / "tests/services/engines/java/SqlClient.java";

// Probes by binding a fresh socket on loopback and closing it at once, so the answer can be stale
// by the time the program binds. If socket() fails, bind on -1 fails too and the port counts as
// taken.
bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// Each test's first port, with the dozen above it free at the start: tests of this and other
// programs run side by side.
int FirstPortOfThisTest() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  size_t hash = std::hash<std::string>{}(std::string(info->name()));
  // Bases run from 35100 to 36075 in steps of 25. For example, hash % 40 == 3 gives 35175; if any
  // of 35175..35187 is taken, the next try is 35188. The loop has no upper bound.
  for (int base = 35100 + static_cast<int>(hash % 40) * 25;; base += 13) {
    bool all = true;
    // The && all in the condition stops the probing at the first taken port.
    for (int port = base; port < base + 13 && all; ++port) all = PortFree(port);
    if (all) return base;
  }
}

// popen with 2>&1 merges stderr, so error text comes back as output and an empty string means the
// command printed nothing. The exit status is discarded, and a failed popen also yields an empty
// string.
std::string Shell(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    ::pclose(pipe);
  }
  return output;
}

// Runs SQL statements through JDBC; the rows of queries come back one per line.
std::string Sql(int port, const std::vector<std::string>& statements) {
  // Passing a .java file to java runs it as a single-file source program against the HSQLDB jar.
  // Each statement is wrapped in double quotes without escaping, so statements must not contain
  // double quotes.
  std::string command = std::string(kJava) + " -cp " + kHsqldbJar + " " + kSqlClient.string() +
                        " jdbc:hsqldb:hsql://127.0.0.1:" + std::to_string(port) + "/";
  for (const std::string& statement : statements) command += " \"" + statement + "\"";
  return Shell(command);
}

// Holds port on 127.0.0.1 as another program would.
class PortBlocker {
 public:
  // SO_REUSEADDR lets the bind succeed right after an earlier test released the port. listen makes
  // the port refuse nothing, so it looks taken both to bind probes and to connect probes.
  explicit PortBlocker(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // bound_ is true only if both bind and listen succeed. The destructor closes fd_ either way.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
  }
  ~PortBlocker() { ::close(fd_); }
  bool Bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// Fixture shared by every Java test. Tests call StartProject first; WaitForLine, Published and
// RunLog then refer to that start.
class JavaEnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engines are meant to run unprivileged, so a root run is skipped rather than failed. A
    // missing Java, HSQLDB jar, catalina.sh or JSP compiler also skips.
    if (::geteuid() == 0) GTEST_SKIP() << "engines run unprivileged; run through tests/run-as-test-user.sh";
    for (const char* needed : {kJava, kHsqldbJar, kCatalina, kJspCompiler})
      if (!fs::exists(needed)) GTEST_SKIP() << needed << " is not installed (scripts/setup.sh test)";
  }
  // EndCleanly comes first so the program stops its engines its own way. The pkill afterwards only
  // catches leftovers, and its [p] keeps the pattern from matching pkill's own shell, whose
  // command line holds the pattern.
  void TearDown() override {
    EndCleanly(run_);
    // Whatever a failed test left: every process that names this test's folders.
    Shell("pkill -KILL -f -- '" + home_.Root().string() + "/[p]roject'");
  }

  // The program's built-in web server is turned off and its log goes to the project folder.
  // Because emplace replaces run_, tests end or wait for the previous run before starting again.
  void StartProject(const std::string& sections) {
    project_.WriteIni("[Main]\nProjectID=JAVA-TEST\nPIDFile=##QUORVEL_PATH##/quorvel.pid\n"
                      "[WebServer]\nStart=0\nLogLevel=2\nLogPath=##QUORVEL_PATH##/quorvel.log\n" +
                      sections);
    logStart_ = Log().size();
    run_.emplace(project_.StartCapturingStderr());
  }
  // Uses the test's first port. With findFreePort false, a taken port makes HSQLDB fail instead of
  // moving up, which the failure test relies on.
  std::string HsqldbSection(bool findFreePort = true) const {
    return "[HSQLDB]\nStart=1\nShutDownOnExit=1\nDataDir=##QUORVEL_PATH##/hsqldb/data\nRunLocally=1\nPort=" +
           std::to_string(firstPort_) + "\nFindFreePort=" + (findFreePort ? "1" : "0") + "\n";
  }
  // The predicate also turns true once the run has ended, so a program that dies stops the wait
  // early. The search is then repeated so that an ended run without the line returns false.
  bool WaitForLine(const std::string& line, std::chrono::seconds deadline = std::chrono::seconds(90)) {
    return WaitFor([&] { return RunLog().find(line) != std::string::npos || (run_ && run_->Ended()); }, deadline) &&
           RunLog().find(line) != std::string::npos;
  }
  std::string Log() const { return ReadFile(project_.Folder() / "quorvel.log"); }
  // The min keeps substr from throwing out_of_range if the log has become shorter than the offset
  // noted at start.
  std::string RunLog() const { return Log().substr(std::min(logStart_, Log().size())); }
  // Reads the pid file the program writes and takes the named port from it.
  int Published(const std::string& name) const { return PublishedPort(ReadFile(project_.Folder() / "quorvel.pid"), name); }
  // Java processes of this test (the program itself is not Java).
  bool EngineRuns() const {
    // A process counts when its command line contains "java" and the test's home root. The
    // program's own process is excluded because it is not a Java process.
    for (const std::string& line : SplitLines(AllCommandLines()))
      if (line.find("java") != std::string::npos && line.find(home_.Root().string()) != std::string::npos) return true;
    return false;
  }
  static std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TestHome home_;
  // Members initialise in declaration order, so home_ must stay declared before project_, which is
  // built from it.
  ProjectFolder project_{home_, "project"};
  std::optional<ProgramRun> run_;
  int firstPort_ = FirstPortOfThisTest();
  size_t logStart_ = 0;
};

TEST_F(JavaEnginesTest, HSQLDBMakesItsDatabaseOnAFreePortKeepsItAcrossAStopAndStopsWithAClientConnected) {
  // Holding firstPort_ makes the program's HSQLDB land on firstPort_ + 1, the value checked below.
  PortBlocker blocker(firstPort_);
  ASSERT_TRUE(blocker.Bound());
  StartProject(HsqldbSection());
  ASSERT_TRUE(WaitForLine("HSQLDB accepts connections")) << Log();
  const int port = Published("QUORVEL_HSQLDB_PORT");
  EXPECT_EQ(port, firstPort_ + 1) << "the taken port is passed over";
  EXPECT_NE(RunLog().find("-address 127.0.0.1"), std::string::npos) << "only this machine may connect";
  EXPECT_NE(RunLog().find("-database.0 \"file:" + project_.Folder().string() + "/hsqldb/data/db\""), std::string::npos)
      << "the database is made in the data folder, never in the current one";
  // Because stderr is merged, "" means both statements ran with no error and no rows.
  EXPECT_EQ(Sql(port, {"CREATE CACHED TABLE item (name VARCHAR(20))", "INSERT INTO item VALUES ('kept')"}), "");
  EXPECT_TRUE(fs::exists(project_.Folder() / "hsqldb/data/db.properties")) << "the database lives in the data folder";

  // A client holds its connection while the program ends.
  std::string hold = std::string(kJava) + " -cp " + kHsqldbJar + " " + kSqlClient.string() +
                     " jdbc:hsqldb:hsql://127.0.0.1:" + std::to_string(port) + "/ hold:120 >/dev/null 2>&1 &";
  // The trailing & backgrounds the client, so system returns 0 once the shell has launched it. The
  // sleep gives the client time to connect before the program ends.
  ASSERT_EQ(std::system(hold.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(EndCleanly(run_), 0);
  // The log must show the stop going through HSQLDB's ShutdownServer tool on the published port,
  // not a timeout or a signal.
  EXPECT_NE(RunLog().find("org.hsqldb.util.ShutdownServer -port " + std::to_string(port)), std::string::npos);
  EXPECT_EQ(RunLog().find("Error shutting HSQLDB"), std::string::npos) << RunLog();
  EXPECT_EQ(RunLog().find("did not stop within"), std::string::npos) << "its own tool stopped it" << RunLog();
  EXPECT_NE(RunLog().find("HSQLDB has stopped"), std::string::npos);
  EXPECT_FALSE(EngineRuns());
  // Ends the holding client; as in TearDown, the [d] keeps the pattern off pkill's own shell.
  Shell("pkill -f -- 'hol[d]:120'");

  // A second start on the same data folder must still find the table written before the stop.
  StartProject(HsqldbSection());
  ASSERT_TRUE(WaitForLine("HSQLDB accepts connections")) << Log();
  EXPECT_EQ(Sql(Published("QUORVEL_HSQLDB_PORT"), {"SELECT name FROM item"}), "kept\n");
}

TEST_F(JavaEnginesTest, HSQLDBKilledWithTheProgramKeepsItsCommittedData) {
  StartProject(HsqldbSection());
  ASSERT_TRUE(WaitForLine("HSQLDB accepts connections")) << Log();
  // SET WRITE_DELAY FALSE makes HSQLDB write its log at each commit, so the row survives the kill
  // below.
  EXPECT_EQ(Sql(Published("QUORVEL_HSQLDB_PORT"), {"SET WRITE_DELAY FALSE", "CREATE CACHED TABLE item (name VARCHAR(20))",
                             "INSERT INTO item VALUES ('committed')"}),
            "");
  // Both killed at once: nothing shuts down.
  Shell("pkill -KILL -f -- '" + project_.Folder().string() + "/hsqldb/dat[a]'");
  run_->Signal(SIGKILL);
  run_->Wait();
  // Waits until no engine of this test is left, so the next start does not meet the old server on
  // its port or data.
  ASSERT_TRUE(WaitFor([&] { return !EngineRuns(); }));

  StartProject(HsqldbSection());
  ASSERT_TRUE(WaitForLine("HSQLDB accepts connections")) << Log();
  EXPECT_EQ(Sql(Published("QUORVEL_HSQLDB_PORT"), {"SELECT name FROM item"}), "committed\n");
  ASSERT_EQ(EndCleanly(run_), 0);
  EXPECT_FALSE(EngineRuns());
}

TEST_F(JavaEnginesTest, EnginesThatCannotStartSayWhyAndLeaveNothingRunning) {
  // With FindFreePort=0 below, this taken port makes HSQLDB fail. Tomcat gets +5 and Railo +10 to
  // stay clear of it.
  PortBlocker blocker(firstPort_);
  fs::create_directories(project_.Folder() / "jboss");
  fs::create_directories(project_.Folder() / "railo");
  const std::string railoTemplate = "<server port=\"##QUORVEL_RAILO_PORT##\" again=\"##QUORVEL_RAILO_PORT##\"/>\n";
  WriteFile(project_.Folder() / "railo/server.xml", railoTemplate);
  // Each engine is set up to fail differently: Tomcat's instance folder does not exist, the jboss
  // folder has no run.sh, and the railo folder has no lib/railo.jar.
  StartProject(HsqldbSection(false) +
               "[Tomcat]\nStart=1\nCatalinaBase=##QUORVEL_PATH##/no-instance\nPort=" + std::to_string(firstPort_ + 5) +
               "\n[JBoss]\nStart=1\nBaseDir=##QUORVEL_PATH##/jboss\nJavaHome=/usr/lib/jvm/default-java\n"
               "[Railo]\nStart=1\nBaseDir=##QUORVEL_PATH##/railo\nJavaHome=/usr/lib/jvm/default-java\n"
               "ConfigFile=##QUORVEL_PATH##/railo/server.xml\nPort=" + std::to_string(firstPort_ + 10) +
               "\nStartupCustomParams=-jar ##QUORVEL_RAILO_HOME##/lib/railo.jar -config ##QUORVEL_RAILO_CONFIGFILE##\n");
  // Waits for Railo's error; the other engines' messages are checked only after it appears.
  ASSERT_TRUE(WaitForLine("Error starting down Railo")) << Log();
  const std::string stderrText = ReadFile(project_.Stderr());
  // shown is the text the user sees on stderr; reason is the cause that must be in this start's
  // log.
  struct Expected {
    const char* shown;
    std::string reason;
  } expected[] = {
      {"HSQLDB could not be started.", "port " + std::to_string(firstPort_) + " is taken by another program"},
      {"Tomcat could not be started.", (project_.Folder() / "no-instance/conf/server.xml").string() + " is missing"},
      {"JBoss could not be started.", project_.Folder().string() + "/jboss/bin/run.sh is missing"},
      // Java's own words about the engine the project did not ship.
      {"Railo could not be started.", "Unable to access jarfile " + project_.Folder().string() + "/railo/lib/railo.jar"},
  };
  for (const Expected& e : expected) {
    EXPECT_NE(RunLog().find(e.reason), std::string::npos) << e.reason << "\n" << RunLog();
    EXPECT_NE(stderrText.find(e.shown), std::string::npos) << e.shown << "\n" << stderrText;
  }
  // The configuration was prepared in a private file of its own, named on the command line, and
  // went with the failed start; the template is as it was.
  EXPECT_NE(RunLog().find("-config " + home_.Temp().string() + "/server-"), std::string::npos) << RunLog();
  EXPECT_EQ(ReadFile(project_.Folder() / "railo/server.xml"), railoTemplate);
  // No server- file may remain anywhere under the temp folder, even before the run is ended.
  for (const auto& entry : fs::recursive_directory_iterator(home_.Temp()))
    EXPECT_EQ(entry.path().filename().string().find("server-"), std::string::npos) << entry.path();
  ASSERT_EQ(EndCleanly(run_), 0);
  EXPECT_FALSE(EngineRuns());
}

// Tests that run a real Tomcat 10 next to HSQLDB.
class TomcatTest : public JavaEnginesTest {
 protected:
  // The project's Tomcat instance: its configuration names the published ports, its lib folder
  // the JDBC driver and the JSP compiler, and its page reads HSQLDB through the published port.
  void WriteInstance() {
    // The ## placeholders in server.xml are for the program to fill with the ports it picks; the
    // test checks that the files on disk are never rewritten. The symlinks put the HSQLDB driver
    // and the JDT compiler on Tomcat's lib path.
    const fs::path instance = project_.Folder() / "tomcat";
    WriteFile(instance / "conf/server.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<Server port=\"##QUORVEL_TOMCAT_SHUTDOWNPORT##\" shutdown=\"SHUTDOWN\">\n"
              "  <Service name=\"Catalina\">\n"
              "    <Connector port=\"##QUORVEL_TOMCAT_PORT##\" protocol=\"HTTP/1.1\" connectionTimeout=\"20000\"/>\n"
              "    <Engine name=\"Catalina\" defaultHost=\"localhost\">\n"
              "      <Host name=\"localhost\" appBase=\"webapps\" unpackWARs=\"false\" autoDeploy=\"false\"/>\n"
              "    </Engine>\n  </Service>\n</Server>\n");
    WriteFile(instance / "conf/web.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<web-app xmlns=\"https://jakarta.ee/xml/ns/jakartaee\" version=\"6.0\">\n"
              "  <servlet><servlet-name>jsp</servlet-name>"
              "<servlet-class>org.apache.jasper.servlet.JspServlet</servlet-class></servlet>\n"
              "  <servlet-mapping><servlet-name>jsp</servlet-name><url-pattern>*.jsp</url-pattern></servlet-mapping>\n"
              "</web-app>\n");
    // Scanning jars for annotations and fragments costs seconds at every start.
    WriteFile(instance / "conf/context.xml",
              "<Context><JarScanner scanClassPath=\"false\" scanManifest=\"false\"/></Context>\n");
    fs::create_directories(instance / "lib");
    fs::create_symlink(kHsqldbJar, instance / "lib/hsqldb.jar");
    fs::create_symlink(kJspCompiler, instance / "lib/jdt.jar");
    WriteFile(instance / "webapps/ROOT/items.jsp",
              "<%@ page import=\"java.sql.*\" contentType=\"text/plain\" %><%\n"
              "Class.forName(\"org.hsqldb.jdbcDriver\");\n"
              "String url = \"jdbc:hsqldb:hsql://127.0.0.1:\" + System.getenv(\"QUORVEL_HSQLDB_PORT\") + \"/\";\n"
              "try (Connection c = DriverManager.getConnection(url, \"sa\", \"\")) {\n"
              "  ResultSet rows = c.createStatement().executeQuery(\"SELECT name FROM item\");\n"
              "  while (rows.next()) out.println(\"item: \" + rows.getString(1));\n"
              "}\n%>data folder: <%= System.getenv(\"QUORVEL_HSQLDB_DATADIR\") %>\n");
  }
  // HSQLDB at firstPort_ and Tomcat at firstPort_ + 5, with FindFreePort=1 so Tomcat may move up.
  std::string Sections() const {
    return HsqldbSection() + "[Tomcat]\nStart=1\nCatalinaBase=##QUORVEL_PATH##/tomcat\nFindFreePort=1\nPort=" +
           std::to_string(firstPort_ + 5) + "\n";
  }
  // -s silences progress output and --max-time caps the wait at 60 seconds; a failed request
  // returns curl's error text or "".
  std::string Get(int port, const std::string& path) {
    return Shell("curl -s --max-time 60 http://127.0.0.1:" + std::to_string(port) + path);
  }
  // Concatenates every path under the instance together with the contents of its regular files, so
  // any added, removed or edited file changes the result.
  std::string InstanceSnapshot() const {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(project_.Folder() / "tomcat"))
      all += entry.path().string() + "\n" + (entry.is_regular_file() ? ReadFile(entry.path()) : "") + "\n";
    return all;
  }
};

TEST_F(TomcatTest, AJspPageReadsHSQLDBThroughThePublishedVariablesAndTheTemplateStaysUnchanged) {
  WriteInstance();
  // Removing owner write on conf makes any attempt to write the template's configuration fail; the
  // last line of the test restores it.
  fs::permissions(project_.Folder() / "tomcat/conf", fs::perms::owner_write, fs::perm_options::remove);
  const std::string before = InstanceSnapshot();
  StartProject(Sections());
  ASSERT_TRUE(WaitForLine("Tomcat accepts connections")) << Log() << ReadFile(project_.Stderr());
  const int port = Published("QUORVEL_TOMCAT_PORT");
  ASSERT_GT(port, 0);
  EXPECT_EQ(Sql(Published("QUORVEL_HSQLDB_PORT"),
                {"CREATE CACHED TABLE item (name VARCHAR(20))", "INSERT INTO item VALUES ('from java')"}),
            "");
  // The JSP prints one "item: " line per row, then the data folder from QUORVEL_HSQLDB_DATADIR,
  // which is expected to end in a slash.
  EXPECT_EQ(Get(port, "/items.jsp"),
            "item: from java\ndata folder: " + (project_.Folder() / "hsqldb/data/").string() + "\n");
  // Only this machine is answered: the connector names no address in the template.
  std::string listener;
  // ss -ltn lists the listening TCP sockets; the line containing ":port " belongs to Tomcat's
  // connector, and its local address must be loopback.
  for (const std::string& line : SplitLines(Shell("ss -ltn")))
    if (line.find(":" + std::to_string(port) + " ") != std::string::npos) listener = line;
  EXPECT_NE(listener.find("127.0.0.1"), std::string::npos) << listener;
  EXPECT_EQ(InstanceSnapshot(), before) << "the project's instance is never written";

  ASSERT_EQ(EndCleanly(run_), 0);
  // Stopped through its own command on the instance it started with, before any signal.
  EXPECT_EQ(RunLog().find("Error shutting Tomcat"), std::string::npos) << RunLog();
  EXPECT_EQ(RunLog().find("did not stop within"), std::string::npos) << RunLog();
  EXPECT_NE(RunLog().find("Tomcat has stopped"), std::string::npos);
  EXPECT_NE(RunLog().find("the private instance"), std::string::npos);
  // After the run ends, no tomcat- entry may be left in the temp folder.
  for (const auto& entry : fs::directory_iterator(home_.Temp()))
    EXPECT_EQ(entry.path().filename().string().find("tomcat-"), std::string::npos) << "the private instance went with the run";
  EXPECT_FALSE(EngineRuns());
  EXPECT_EQ(InstanceSnapshot(), before);
  fs::permissions(project_.Folder() / "tomcat/conf", fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(TomcatTest, AKilledProgramsServersEndByThemselves) {
  WriteInstance();
  StartProject(Sections());
  ASSERT_TRUE(WaitForLine("Tomcat accepts connections")) << Log();
  EXPECT_TRUE(EngineRuns());
  // Kills only the program; the engines must then end without it, within 30 seconds.
  run_->Signal(SIGKILL);
  run_->Wait();
  // Both got the polite signal when the program died.
  EXPECT_TRUE(WaitFor([&] { return !EngineRuns(); }, std::chrono::seconds(30))) << AllCommandLines();
}

}  // namespace
}  // namespace quorvel::testing
