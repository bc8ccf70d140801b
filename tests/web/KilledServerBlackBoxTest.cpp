// The real program killed with SIGKILL while it runs programs for requests (CGI, SSI exec):
// nothing it started for them may stay, and the next start of the project is not kept out.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <deque>

#include "../app/ProjectFolderFixture.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// Upper bound for each wait below on the request's programs appearing or vanishing; StartServer
// uses WaitFor's own default.
constexpr auto kPatience = 15s;

// Processes of this user whose command line holds marker (a zombie's is empty).
std::vector<pid_t> ProcessesWith(const std::string& marker) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    // Only /proc entries whose name begins with a digit are processes; entries such as self are
    // skipped.
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    // The arguments in cmdline are separated by NUL bytes; turning them into spaces makes the
    // whole command line one searchable text.
    std::string commandLine = ReadFile(fs::path("/proc") / entry->d_name / "cmdline");
    for (char& c : commandLine)
      if (c == '\0') c = ' ';
    // Callers pass www, which SetUp fills before any call; an empty marker would match every
    // process.
    if (commandLine.find(marker) != std::string::npos) found.push_back(std::atoi(entry->d_name));
  }
  ::closedir(proc);
  return found;
}

// A request sent and left waiting for its answer.
class PendingRequest {
 public:
  // The socket stays open until destruction, and without Connection: close the server keeps
  // working on the request rather than seeing the client leave.
  PendingRequest(int port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // If the socket call failed, fd_ is -1 and connect fails, so sent_ stays false; a partial send
    // also counts as not sent.
    sent_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~PendingRequest() { ::close(fd_); }
  bool Sent() const { return sent_; }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

// One whole answer's status, or 0.
int GetStatus(int port, const std::string& target) {
  // Connection: close makes the server end the connection after its answer, so the recv loop stops
  // when recv returns 0.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  // For "HTTP/1.1 200 OK", substr(9, 3) is "200", giving 200. A failed connect leaves answer
  // empty, which gives 0, as does any answer under 12 bytes.
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

class KilledServerTest : public ::testing::Test {
 protected:
  // The site: www/slow.pl and www/slow.php (CGI), www/slow.html (SSI exec of www/slowcmd.pl);
  // each runs two minutes. Every program started for them has the www folder in its command line.
  void WriteSite() {
    // The absolute www path is the marker ProcessesWith looks for, because each script is started
    // by a path under it.
    www = (project.Folder() / "www").string();
    // "$| = 1" turns off Perl's output buffering. Each script sleeps far longer than kPatience, so
    // it is still running when the server is killed.
    WriteFile(project.Folder() / "www/slow.pl", "$| = 1;\nsleep 120;\nprint \"Content-Type: text/plain\\r\\n\\r\\nlate\";\n");
    WriteFile(project.Folder() / "www/slow.php", "<?php sleep(120); echo 'late';");
    WriteFile(project.Folder() / "www/slowcmd.pl", "sleep 120;\nprint \"late\";\n");
    WriteFile(project.Folder() / "www/slow.html", "<p><!--#exec cmd=\"/usr/bin/perl " + www + "/slowcmd.pl\" --></p>\n");
  }

  // Returns the port once the program serves.
  int StartServer() {
    // The tests reach this run through runs.back().
    ProgramRun* run = &runs.emplace_back(project.Start());
    fs::path pidFile = project.Folder() / "app.pid";
    int port = 0;
    bool serving = WaitFor([&] {
      std::string pid = ReadFile(pidFile);
      size_t at = pid.find("QUORVEL_WEBSERVER_PORT=");
      if (at == std::string::npos || run->Ended()) return false;
      // The key "QUORVEL_WEBSERVER_PORT=" is 23 characters long, so atoi reads the digits after
      // the '='. For example, "QUORVEL_WEBSERVER_PORT=18281" gives 18281.
      port = std::atoi(pid.c_str() + at + 23);
      // A PID file left by a killed copy names a port nobody answers. Requiring 200 on / keeps the
      // wait going until the new copy writes its own port.
      return port > 0 && GetStatus(port, "/") == 200;
    });
    return serving ? port : 0;
  }

  void SetUp() override {
    WriteSite();
    // The process ID makes ProjectID differ between concurrent test runs. FindFreePort=1 lets the
    // server leave 18280, which is why the port is read from the PID file.
    project.WriteIni("[Main]\r\nProjectID=killed-" + std::to_string(::getpid()) +
                     "\r\nPIDFile=##QUORVEL_PATH##\\app.pid\r\n"
                     "[WebServer]\r\nStart=1\r\nPort=18280\r\nFindFreePort=1\r\nTimeout=120000\r\n"
                     "LogLevel=2\r\nLogPath=##QUORVEL_PATH##\\web.log\r\n"
                     "[CGI0]\r\nPath=/usr/bin/perl\r\nExtensions=.pl\r\nParams=\"%s\"\r\n"
                     "[CGI1]\r\nPath=/usr/bin/php-cgi\r\nExtensions=.php\r\nParams=\"%s\"\r\n");
  }
  void TearDown() override {
    for (ProgramRun& run : runs)
      if (!run.Ended()) {
        // Runs still alive get SIGTERM and are waited for before leftover children are killed.
        run.Signal(SIGTERM);
        run.Wait();
      }
    // Whatever a failed test left behind.
    for (pid_t pid : ProcessesWith(www)) ::kill(pid, SIGKILL);
  }

  TestHome home;
  ProjectFolder project{home, "site"};
  std::string www;
  std::deque<ProgramRun> runs;  // a deque never moves its runs
};

struct SlowPage {
  const char* name;
  const char* target;
  const char* needs;  // a program the page needs, or nullptr
};

// gtest finds this overload and prints the page's name instead of the struct's raw bytes.
void PrintTo(const SlowPage& page, std::ostream* out) { *out << page.name; }

class KilledWhileRunningTest : public KilledServerTest, public ::testing::WithParamInterface<SlowPage> {};

TEST_P(KilledWhileRunningTest, NothingStartedForTheRequestOutlivesTheProgram) {
  // Only pages with a needs entry can be skipped; a nullptr entry always runs.
  if (GetParam().needs && !fs::exists(GetParam().needs)) GTEST_SKIP() << GetParam().needs << " is not installed";
  int port = StartServer();
  ASSERT_GT(port, 0) << "the program did not serve";
  PendingRequest request(port, GetParam().target);
  ASSERT_TRUE(request.Sent());
  // Killing before the program has started would prove nothing about its children.
  ASSERT_TRUE(WaitFor([&] { return !ProcessesWith(www).empty(); }, kPatience)) << "the slow program never started";

  auto killedAt = std::chrono::steady_clock::now();
  // SIGKILL cannot be caught, so the program runs no shutdown code, and its children must end by
  // some arrangement made before the kill.
  runs.back().Signal(SIGKILL);
  EXPECT_EQ(runs.back().Wait(), -SIGKILL);
  std::vector<pid_t> left;
  // left is refreshed on every poll. The message is only built on failure, when left holds the
  // last non-empty set, so front() has an element.
  EXPECT_TRUE(WaitFor([&] { return (left = ProcessesWith(www)).empty(); }, kPatience))
      << left.size() << " process(es) left behind, first " << left.front();
  auto gone = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt);
  // The kill-to-gone time in milliseconds goes into the test's report as a property.
  RecordProperty("ChildrenGoneAfterMs", static_cast<int>(gone.count()));
}

INSTANTIATE_TEST_SUITE_P(Pages, KilledWhileRunningTest,
                         ::testing::Values(SlowPage{"PerlCGI", "/slow.pl", nullptr},
                                           SlowPage{"PhpCGI", "/slow.php", "/usr/bin/php-cgi"},
                                           SlowPage{"SSIExec", "/slow.html", nullptr}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(KilledServerTest, TheNextStartServesDespiteThePidFileAndLockOfTheKilledCopy) {
  int port = StartServer();
  ASSERT_GT(port, 0);
  PendingRequest request(port, "/slow.pl");
  ASSERT_TRUE(request.Sent());
  ASSERT_TRUE(WaitFor([&] { return !ProcessesWith(www).empty(); }, kPatience));
  runs.back().Signal(SIGKILL);
  runs.back().Wait();
  // The stale file still names the dead copy's port, which is the situation the next start must
  // get past.
  ASSERT_TRUE(fs::exists(project.Folder() / "app.pid")) << "a killed copy cannot remove its PID file";

  // The killed copy serves nobody: whoever answers is the next one.
  int next = StartServer();
  ASSERT_GT(next, 0) << "the next start was kept out";
  EXPECT_EQ(GetStatus(next, "/"), 200);
  runs.back().Signal(SIGTERM);
  // A clean exit on SIGTERM, followed by the missing PID file below, shows the new copy owned the
  // file it took over.
  EXPECT_EQ(runs.back().Wait(), 0);
  EXPECT_FALSE(fs::exists(project.Folder() / "app.pid")) << "the next copy did not take over the PID file";
}

}  // namespace
}  // namespace quorvel::testing
