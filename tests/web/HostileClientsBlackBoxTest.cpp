// The real program against clients that connect and stall: partial request heads, connections
// that send nothing, readers that take their answer slowly, and a flood beyond the connection cap.
// Small numbers here; bench/slow_clients runs the large ones beside a peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "../app/ProjectFolderFixture.h"
#include "WebTestSupport.h"
#include "platform/UniqueFd.h"

namespace quorvel::testing {
namespace {

using platform::UniqueFd;

// A client socket; receiveBuffer > 0 keeps the window small, as a slow reader's is.
UniqueFd Connect(int port, int receiveBuffer = 0) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receiveBuffer > 0) ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) socket.Reset();
  return socket;
}

void SendText(const UniqueFd& socket, const std::string& text) {
  ASSERT_EQ(::send(socket.Get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything until the server closes or count bytes came; waits at most 10 s for each piece.
std::string Receive(const UniqueFd& socket, size_t count = SIZE_MAX) {
  std::string data;
  char chunk[65536];
  while (data.size() < count) {
    pollfd wait{socket.Get(), POLLIN, 0};
    if (::poll(&wait, 1, 10000) <= 0) break;
    const ssize_t got = ::recv(socket.Get(), chunk, std::min(sizeof chunk, count - data.size()), 0);
    if (got <= 0) break;
    data.append(chunk, static_cast<size_t>(got));
  }
  return data;
}

// One answer: its head, then as many body bytes as its Content-Length says.
std::string ReceiveAnswer(const UniqueFd& socket) {
  std::string answer;
  size_t headEnd = std::string::npos;
  while ((headEnd = answer.find("\r\n\r\n")) == std::string::npos) {
    const std::string more = Receive(socket, 1);
    if (more.empty()) return answer;
    answer += more;
  }
  const size_t at = answer.find("Content-Length: ");
  if (at == std::string::npos || at > headEnd) return answer;
  const size_t total = headEnd + 4 + std::stoul(answer.substr(at + 16));
  return answer + Receive(socket, total - answer.size());
}

// True when the server has ended the connection (an end or a reset can be read now).
bool ClosedByServer(const UniqueFd& socket, int waitMs = 3000) {
  pollfd wait{socket.Get(), POLLIN, 0};
  if (::poll(&wait, 1, waitMs) <= 0) return false;
  char c;
  return ::recv(socket.Get(), &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

std::string Request(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// The threads of the connection layer, which names them.
int NetworkThreads(pid_t pid) {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    if (ReadFile(task.path() / "comm") == "quorvel-net\n") ++count;
  return count;
}

class HostileClientsTest : public ::testing::Test {
 protected:
  // prefix: a program that starts the real one (prlimit with its options), or none.
  void StartServer(std::vector<std::string> prefix = {}) {
    project.WriteIni("[Main]\r\nProjectID=hostile-" + std::to_string(::getpid()) +
                     "\r\nPIDFile=##QUORVEL_PATH##\\app.pid\r\n[WebServer]\r\nStart=1\r\nPort=18480\r\nFindFreePort=1\r\n"
                     "Disconnect=0\r\nLogLevel=1\r\nLogPath=##QUORVEL_PATH##\\web.log\r\n");
    WriteFile(project.Folder() / "www/small.txt", "small");
    const fs::path program = project.Folder() / "quorvel";
    if (prefix.empty()) {
      run.emplace(project.Start());
    } else {
      const fs::path starter = prefix.front();
      prefix.erase(prefix.begin());
      prefix.push_back(program.string());
      run.emplace(starter, prefix, home.Environment());
    }
    port = WaitForPublishedPort(project.Folder() / "app.pid");
    ASSERT_GT(port, 0);
  }
  void TearDown() override { EXPECT_EQ(EndCleanly(run), 0); }
  // A request from a new connection answered whole with 200 and the small file.
  bool SmallFileServed() {
    UniqueFd client = Connect(port);
    SendText(client, "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string answer = Receive(client);
    return answer.rfind("HTTP/1.1 200", 0) == 0 && answer.size() > 5 && answer.substr(answer.size() - 5) == "small";
  }

  TestHome home;
  ProjectFolder project{home, "site"};
  std::optional<ProgramRun> run;
  int port = 0;
};

TEST_F(HostileClientsTest, StalledAndSlowClientsHoldNoThreadWhileOthersAreServed) {
  const std::string big = webtest::PatternBytes(16 * 1024 * 1024);
  WriteFile(project.Folder() / "www/big.bin", big);
  StartServer();
  const int threadsBefore = NetworkThreads(run->Pid());
  std::vector<UniqueFd> partial, silent, slow;
  for (int i = 0; i < 300; ++i) {
    partial.push_back(Connect(port));
    SendText(partial.back(), "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Part: ");
    silent.push_back(Connect(port));
  }
  for (int i = 0; i < 20; ++i) {
    slow.push_back(Connect(port, 4096));
    SendText(slow.back(), Request("/big.bin"));
  }
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(SmallFileServed()) << "request " << i;
  EXPECT_LE(NetworkThreads(run->Pid()), threadsBefore) << "a stalled client made the pool grow";

  // The stalled ones were only waiting: each is served once it goes on.
  for (const UniqueFd& reader : slow) {
    const std::string answer = ReceiveAnswer(reader);
    const size_t bodyStart = answer.find("\r\n\r\n") + 4;
    ASSERT_EQ(answer.size() - bodyStart, big.size());
    EXPECT_TRUE(answer.compare(bodyStart, big.size(), big) == 0);
  }
  for (const UniqueFd& client : partial) SendText(client, "1\r\n\r\n");
  for (const UniqueFd& client : partial) EXPECT_EQ(Receive(client, 12), "HTTP/1.1 200");
  EXPECT_FALSE(run->Ended());
}

// With its descriptors nearly used up by connections that wait for nothing, the server closes
// the ones that waited longest and keeps serving new clients.
TEST_F(HostileClientsTest, AtTheConnectionCapTheLongestWaitingMakeRoom) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
  // 400 descriptors: a cap of 200 connections.
  StartServer({"/usr/bin/prlimit", "--nofile=400:400"});
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 260; ++i) silent.push_back(Connect(port));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(SmallFileServed()) << "request " << i;
  EXPECT_TRUE(ClosedByServer(silent.front())) << "the connection that waited longest made room";
  EXPECT_FALSE(ClosedByServer(silent.back(), 200)) << "the newest still waits";
}

}  // namespace
}  // namespace quorvel::testing
