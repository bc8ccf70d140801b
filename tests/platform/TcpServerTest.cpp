#include "platform/TcpServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "LoopbackClient.h"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackClient;
using testing::Watched;

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct ServerLog {
  int connects = 0;
  int disconnects = 0;
  int handlerCalls = 0;
  int held = 0;
  std::vector<std::string> exceptions;
  std::vector<std::string> disconnectedPeers;
};

// A line protocol to drive the server: "ECHO x" answers x and keeps the connection, "QUIT"
// answers BYE and closes, "BIG n" sends n bytes, "HOLD" blocks the handler until released,
// "SPIN n" keeps the processor busy for n ms ("SPIN" until released), "THROW" fails inside the
// handler.
class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetBinding("127.0.0.1", 0);
    server_.Settings.EventLoops = 2;
    server_.Settings.MaxWorkers = 8;
    server_.Settings.LingerTimeout = 200ms;
    server_.OnExecute = [this](TcpConnection& connection) { return Handle(connection); };
    server_.OnConnect = [this](TcpConnection&) { log_.Update([](ServerLog& l) { ++l.connects; }); };
    server_.OnDisconnect = [this](TcpConnection& connection) {
      log_.Update([&](ServerLog& l) {
        ++l.disconnects;
        l.disconnectedPeers.push_back(connection.PeerIP());
      });
    };
    server_.OnException = [this](TcpConnection*, const std::string& message) {
      log_.Update([&](ServerLog& l) { l.exceptions.push_back(message); });
    };
  }

  // A line protocol whose requests may arrive in pieces: a request is whole with its LF, and one
  // that takes longer than timeout is answered TIMEOUT.
  void WaitForWholeLines(std::chrono::milliseconds timeout) {
    server_.OnInput = [timeout](TcpConnection& connection) {
      return InputVerdict{connection.BufferedInput().find('\n') != std::string_view::npos,
                          std::chrono::steady_clock::now() + timeout};
    };
    server_.OnRequestTimeout = [](TcpConnection& connection) { connection.Write("TIMEOUT\n"); };
  }

  // Content for "FILE n": no two 64 KiB blocks alike, so a misplaced block shows.
  std::string MakePatternFile(size_t size) {
    if (!patternFile_.empty()) ::unlink(patternFile_.c_str());
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    char name[] = "/tmp/quorvel-tcpserver-XXXXXX";
    UniqueFd file(::mkstemp(name));
    patternFile_ = name;
    for (size_t written = 0; written < size;) {
      const ssize_t n = ::write(file.Get(), content.data() + written, size - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    return content;
  }

  void TearDown() override {
    if (!patternFile_.empty()) ::unlink(patternFile_.c_str());
    spinReleased_ = true;
    release_.Update([](bool& released) { released = true; });
    server_.SetActive(false);
    for (const pid_t child : forked_.Get()) ::waitpid(child, nullptr, 0);
  }

  HandlerResult Handle(TcpConnection& connection) {
    log_.Update([](ServerLog& l) { ++l.handlerCalls; });
    const std::string line = connection.ReadLn();
    connection.OpenWriteBuffer();
    if (line.rfind("ECHO ", 0) == 0) {
      connection.WriteLn(line.substr(5));
      return HandlerResult::KeepOpen;
    }
    if (line.rfind("BIG ", 0) == 0) {
      connection.CloseWriteBuffer();
      const std::string block(64 * 1024, 'b');
      for (size_t left = std::stoul(line.substr(4)); left > 0;) {
        const size_t n = std::min(left, block.size());
        connection.Write(std::string_view(block).substr(0, n));
        left -= n;
      }
      return HandlerResult::KeepOpen;
    }
    if (line == "HOLD") {
      log_.Update([](ServerLog& l) { ++l.held; });
      release_.WaitUntil([](const bool& released) { return released; }, 30s);
      connection.WriteLn("RELEASED");
      return HandlerResult::KeepOpen;
    }
    if (line.rfind("SPIN", 0) == 0) {
      const bool untilReleased = line == "SPIN";
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(untilReleased ? 0 : std::stoi(line.substr(5)));
      while (untilReleased ? !spinReleased_.load() : std::chrono::steady_clock::now() < end) {
      }
      connection.WriteLn("SPUN");
      return HandlerResult::KeepOpen;
    }
    if (line == "NODELAY") {
      int value = -1;
      socklen_t length = sizeof(value);
      ::getsockopt(connection.Handle(), IPPROTO_TCP, TCP_NODELAY, &value, &length);
      connection.WriteLn("NODELAY " + std::to_string(value));
      return HandlerResult::KeepOpen;
    }
    if (line == "FORK") {
      // A child that holds a copy of every descriptor for a moment, as one between fork and exec.
      const pid_t child = ::fork();
      if (child == 0) {
        ::usleep(500'000);
        ::_exit(0);
      }
      forked_.Update([child](std::vector<pid_t>& children) { children.push_back(child); });
      connection.WriteLn("FORKED");
      return HandlerResult::KeepOpen;
    }
    if (line.rfind("FILE ", 0) == 0) {
      // The first n bytes of the pattern file, through sendfile.
      connection.WriteLn("FILE");
      UniqueFd file(::open(patternFile_.c_str(), O_RDONLY | O_CLOEXEC));
      connection.WriteFile(file.Get(), 0, std::stoul(line.substr(5)));
      return HandlerResult::KeepOpen;
    }
    if (line == "THROW") throw std::runtime_error("handler failed");
    connection.WriteLn("BYE");
    return HandlerResult::Close;
  }

  int Start() {
    server_.SetActive(true);
    return server_.ListeningPort();
  }

  static std::vector<std::unique_ptr<LoopbackClient>> ConnectAndSend(int port, int count, const std::string& text) {
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<LoopbackClient>(port));
      clients.back()->Send(text);
    }
    return clients;
  }

  // One epoll set whose pool may grow to four workers and shrinks back within 100 ms.
  int StartOneGrowingLoop() {
    server_.Settings.EventLoops = 1;
    server_.Settings.MaxWorkers = 4;
    server_.Settings.IdleWorkerLifetime = 100ms;
    return Start();
  }

  bool WaitForLog(const std::function<bool(const ServerLog&)>& predicate) { return log_.WaitUntil(predicate); }

  // For server state that raises no event: looks again every 10 ms, up to the patience.
  static bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(10ms);
    return condition();
  }
  bool WaitForConnectionCount(size_t count) {
    return Eventually([&] { return server_.ConnectionCount() == count; });
  }

  TcpServer server_;
  Watched<ServerLog> log_;
  Watched<bool> release_;
  Watched<std::vector<pid_t>> forked_;
  std::atomic<bool> spinReleased_{false};
  std::string patternFile_;
};

TEST_F(TcpServerTest, PipelinedRequestsInOneWriteAreAnsweredInOrder) {
  LoopbackClient client(Start());
  client.Send("ECHO one\nECHO two\r\nECHO three\nQUIT\n");
  EXPECT_EQ(client.ReadLine(), "one");
  EXPECT_EQ(client.ReadLine(), "two");
  EXPECT_EQ(client.ReadLine(), "three");
  EXPECT_EQ(client.ReadLine(), "BYE");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(WaitForLog([](const ServerLog& l) { return l.disconnects == 1; }));
  EXPECT_EQ(log_.Get().connects, 1);
  EXPECT_EQ(log_.Get().disconnectedPeers, std::vector<std::string>{"127.0.0.1"});
}

TEST_F(TcpServerTest, FirstRequestsEarlyOrLateOnOneOrTwoLoopsAreServedWithoutNagle) {
  // A new connection is read straight after accept when its loop is the accepting one; a client
  // that has sent nothing yet must then still be heard once it does, from the epoll set.
  struct Case {
    int loops;
    std::chrono::milliseconds pauseBeforeRequest;
  };
  for (const Case c : {Case{1, 0ms}, Case{1, 150ms}, Case{2, 0ms}, Case{2, 150ms}}) {
    SCOPED_TRACE(::testing::Message() << c.loops << " loop(s), request after " << c.pauseBeforeRequest.count() << " ms");
    server_.SetActive(false);
    server_.Settings.EventLoops = c.loops;
    const int port = Start();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<LoopbackClient>(port));
    std::this_thread::sleep_for(c.pauseBeforeRequest);
    for (auto& client : clients) client->Send("NODELAY\n");
    for (auto& client : clients) EXPECT_EQ(client->ReadLine(), "NODELAY 1");
    for (auto& client : clients) {
      client->Send("QUIT\n");
      EXPECT_EQ(client->ReadLine(), "BYE");
      EXPECT_TRUE(client->WaitClosed());
    }
  }
}

TEST_F(TcpServerTest, KeptConnectionServesRequestsSentLater) {
  LoopbackClient client(Start());
  for (const std::string word : {"alpha", "beta", "gamma"}) {
    client.Send("ECHO " + word + "\r\n");
    EXPECT_EQ(client.ReadLine(), word);
  }
  client.Send("QUIT\r\n");
  EXPECT_EQ(client.ReadLine(), "BYE");
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(TcpServerTest, PeerThatNeverEndsItsLineIsCutOffWhileOthersAreServed) {
  server_.Settings.ReadTimeout = 300ms;
  const int port = Start();
  LoopbackClient slow(port);
  slow.Send("ECHO this line never ends");
  LoopbackClient silent(port);
  LoopbackClient other(port);
  for (int i = 0; i < 3; ++i) {
    other.Send("ECHO still served\n");
    EXPECT_EQ(other.ReadLine(), "still served");
  }
  EXPECT_TRUE(slow.WaitClosed());
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(WaitForLog([](const ServerLog& l) {
    return std::count(l.exceptions.begin(), l.exceptions.end(), "Read timed out.") == 1;
  }));
  other.Send("ECHO after\n");
  EXPECT_EQ(other.ReadLine(), "after");
}

TEST_F(TcpServerTest, KeptConnectionIsClosedAfterTheIdleTimeout) {
  server_.Settings.IdleTimeout = 200ms;
  LoopbackClient client(Start());
  client.Send("ECHO once\n");
  EXPECT_EQ(client.ReadLine(), "once");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(WaitForLog([](const ServerLog& l) { return l.disconnects == 1; }));
  EXPECT_TRUE(WaitForConnectionCount(0));
}

// The handler's timed upkeep (closing files it holds open) runs again and again on its own while
// the server is active, also when no request comes.
TEST_F(TcpServerTest, HousekeepingHookRunsWithoutRequests) {
  Watched<int> ticks;
  server_.OnHousekeeping = [&ticks] { ticks.Update([](int& count) { ++count; }); };
  Start();
  EXPECT_TRUE(ticks.WaitUntil([](const int& count) { return count >= 2; }));
  server_.SetActive(false);
  server_.OnHousekeeping = nullptr;
}

// Many busy keep-alive clients on one loop: events are taken in batches and kept connections are
// read again in turn instead of being re-armed; every answer must still reach its own client.
TEST_F(TcpServerTest, ConcurrentKeptConnectionsOnOneLoopEachGetTheirOwnAnswers) {
  constexpr int kClients = 16;
  constexpr int kRequests = 200;
  server_.Settings.EventLoops = 1;
  const int port = Start();
  std::vector<std::future<int>> answered;
  for (int c = 0; c < kClients; ++c) {
    answered.push_back(std::async(std::launch::async, [port, c] {
      LoopbackClient client(port);
      int right = 0;
      for (int r = 0; r < kRequests; ++r) {
        const std::string word = std::to_string(c) + "-" + std::to_string(r);
        client.Send("ECHO " + word + "\n");
        if (client.ReadLine() == word) ++right;
      }
      return right;
    }));
  }
  for (auto& result : answered) EXPECT_EQ(result.get(), kRequests);
  EXPECT_EQ(server_.WorkerCount(), 1u);
}

// Heavier: 2,000 descriptors in this process, about a second.
TEST_F(TcpServerTest, ThousandIdleKeepAliveConnectionsPinNoThreadAndNewClientsAreServed) {
  constexpr size_t kIdle = 1000;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2 * kIdle + 100 && limit.rlim_max >= 2 * kIdle + 100) {
    limit.rlim_cur = 2 * kIdle + 100;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2 * kIdle + 100) GTEST_SKIP() << "descriptor limit too low";
  server_.Settings.MaxWorkers = 8;
  const int port = Start();
  std::vector<std::unique_ptr<LoopbackClient>> idle;
  for (size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<LoopbackClient>(port));
    idle.back()->Send("ECHO " + std::to_string(i) + "\n");
    ASSERT_EQ(idle.back()->ReadLine(), std::to_string(i));
  }
  LoopbackClient fresh(port);
  for (int i = 0; i < 20; ++i) {
    fresh.Send("ECHO fresh\n");
    ASSERT_EQ(fresh.ReadLine(), "fresh");
  }
  EXPECT_EQ(server_.ConnectionCount(), kIdle + 1);
  EXPECT_LE(server_.WorkerCount(), 8u);
  idle.front()->Send("ECHO first again\n");
  EXPECT_EQ(idle.front()->ReadLine(), "first again");
}

TEST_F(TcpServerTest, DeactivationClosesEveryConnectionAndJoinsItsThreads) {
  const int port = Start();
  LoopbackClient parked(port);
  parked.Send("ECHO parked\n");
  EXPECT_EQ(parked.ReadLine(), "parked");
  LoopbackClient reading(port);
  reading.Send("ECHO half a li");
  ASSERT_TRUE(WaitForLog([](const ServerLog& l) { return l.handlerCalls == 2; }));

  auto stopped = std::async(std::launch::async, [this] { server_.SetActive(false); });
  ASSERT_EQ(stopped.wait_for(testing::kTestPatience), std::future_status::ready);
  EXPECT_FALSE(server_.Active());
  EXPECT_EQ(server_.WorkerCount(), 0u);
  EXPECT_TRUE(parked.WaitClosed());
  EXPECT_TRUE(reading.WaitClosed());
  EXPECT_EQ(log_.Get().disconnects, 2);
  EXPECT_THROW(LoopbackClient{port}, std::runtime_error);

  server_.SetBinding("127.0.0.1", port);
  ASSERT_EQ(Start(), port);
  LoopbackClient again(port);
  again.Send("ECHO again\n");
  EXPECT_EQ(again.ReadLine(), "again");
}

// At the cap a new client evicts the connection that has waited longest for a request (sent
// nothing, sent part of one, or idles between two), so idle connections cannot lock clients out.
TEST_F(TcpServerTest, AtTheCapANewClientEvictsTheConnectionThatWaitedLongest) {
  server_.Settings.MaxConnections = 3;
  WaitForWholeLines(5s);
  const int port = Start();
  LoopbackClient silent(port);
  LoopbackClient kept(port);
  kept.Send("ECHO in\n");
  EXPECT_EQ(kept.ReadLine(), "in");
  // The kept connection's wait begins once its answer is out; give it that moment.
  std::this_thread::sleep_for(50ms);
  LoopbackClient partial(port);
  partial.Send("ECHO par");
  ASSERT_TRUE(WaitForConnectionCount(3));

  LoopbackClient first(port);
  first.Send("ECHO first newcomer\n");
  EXPECT_EQ(first.ReadLine(), "first newcomer");
  EXPECT_TRUE(silent.WaitClosed());
  LoopbackClient second(port);
  second.Send("ECHO second newcomer\n");
  EXPECT_EQ(second.ReadLine(), "second newcomer");
  EXPECT_TRUE(kept.WaitClosed());
  partial.Send("tial\n");
  EXPECT_EQ(partial.ReadLine(), "partial");
}

// Only when every connection is busy with a request does a new client get the refusal.
TEST_F(TcpServerTest, AtTheCapWithNoneWaitingANewClientGetsThePoliteRefusal) {
  server_.Settings.MaxConnections = 2;
  server_.Settings.RefusalMessage = "BUSY\r\n";
  const int port = Start();
  std::vector<std::unique_ptr<LoopbackClient>> holders = ConnectAndSend(port, 2, "HOLD\n");
  ASSERT_TRUE(WaitForLog([](const ServerLog& l) { return l.held == 2; }));
  LoopbackClient refused(port);
  refused.Send("ECHO let me in\n");
  EXPECT_EQ(refused.ReadLine(), "BUSY");
  EXPECT_EQ(refused.ReadUntilClose(), "");
  EXPECT_EQ(log_.Get().connects, 2);

  release_.Update([](bool& released) { released = true; });
  for (auto& holder : holders) EXPECT_EQ(holder->ReadLine(), "RELEASED");
  LoopbackClient later(port);
  later.Send("ECHO served\n");
  EXPECT_EQ(later.ReadLine(), "served");
}

// Requests that arrive in pieces wait in the epoll set, not in a handler: with a single worker
// that cannot grow, others are still served, only whole requests reach the handler, and one
// that never ends is answered at its deadline and closed.
TEST_F(TcpServerTest, PartialRequestsWaitWithoutAThreadAndTimeOutWithTheirAnswer) {
  server_.Settings.EventLoops = 1;
  server_.Settings.MaxWorkers = 1;
  WaitForWholeLines(500ms);
  const int port = Start();
  std::vector<std::unique_ptr<LoopbackClient>> finishing = ConnectAndSend(port, 20, "ECHO fin");
  std::vector<std::unique_ptr<LoopbackClient>> stalled = ConnectAndSend(port, 20, "ECHO sta");
  LoopbackClient whole(port);
  whole.Send("ECHO whole\n");
  EXPECT_EQ(whole.ReadLine(), "whole");
  for (auto& client : finishing) client->Send("ished\n");
  for (auto& client : finishing) EXPECT_EQ(client->ReadLine(), "finished");
  for (auto& client : stalled) {
    EXPECT_EQ(client->ReadLine(), "TIMEOUT");
    EXPECT_TRUE(client->WaitClosed());
  }
  EXPECT_EQ(log_.Get().handlerCalls, 21);
  EXPECT_EQ(server_.WorkerCount(), 1u);
}

// A client that reads its answer slowly holds no thread: the rest of the answer goes out from
// the epoll set when the socket is writable, a file from where sendfile stopped, and the
// connection then serves its next request. Also on a loop that has grown a second worker (its
// connections are then armed one event at a time).
TEST_F(TcpServerTest, SlowReadersHoldNoThreadAndGetEveryByteInOrder) {
  for (const bool grown : {false, true}) {
    SCOPED_TRACE(grown ? "grown loop" : "single worker");
    server_.SetActive(false);
    release_.Update([](bool& released) { released = false; });
    server_.Settings.EventLoops = 1;
    server_.Settings.MaxWorkers = grown ? 2 : 1;
    const std::string pattern = MakePatternFile(24 * 1024 * 1024 + 5);
    const int port = Start();
    std::unique_ptr<LoopbackClient> holder;
    if (grown) {
      holder = std::make_unique<LoopbackClient>(port);
      holder->Send("HOLD\n");
      ASSERT_TRUE(Eventually([this] { return server_.WorkerCount() == 2; }));
    }
    std::vector<std::unique_ptr<LoopbackClient>> readers =
        ConnectAndSend(port, 3, "FILE " + std::to_string(pattern.size()) + "\n");
    LoopbackClient other(port);
    for (int i = 0; i < 3; ++i) {
      other.Send("ECHO served meanwhile\n");
      EXPECT_EQ(other.ReadLine(), "served meanwhile");
    }
    EXPECT_EQ(server_.WorkerCount(), grown ? 2u : 1u);
    for (auto& reader : readers) {
      EXPECT_EQ(reader->ReadLine(), "FILE");
      const std::string received = reader->ReadExactly(pattern.size());
      EXPECT_EQ(received.size(), pattern.size());
      EXPECT_TRUE(received == pattern);
      reader->Send("ECHO next\n");
      EXPECT_EQ(reader->ReadLine(), "next");
    }
    release_.Update([](bool& released) { released = true; });
    if (holder) {
      EXPECT_EQ(holder->ReadLine(), "RELEASED");
    }
  }
}

TEST_F(TcpServerTest, BlockedHandlersGrowThePoolWhichShrinksWhenIdle) {
  const int port = StartOneGrowingLoop();
  std::vector<std::unique_ptr<LoopbackClient>> holders = ConnectAndSend(port, 3, "HOLD\n");
  ASSERT_TRUE(WaitForLog([](const ServerLog& l) { return l.held == 3; }));
  LoopbackClient other(port);
  other.Send("ECHO not starved\n");
  EXPECT_EQ(other.ReadLine(), "not starved");
  EXPECT_EQ(server_.WorkerCount(), 4u);
  release_.Update([](bool& released) { released = true; });
  for (auto& holder : holders) EXPECT_EQ(holder->ReadLine(), "RELEASED");
  EXPECT_TRUE(Eventually([this] { return server_.WorkerCount() == 1; }));
  other.Send("ECHO after shrinking\n");
  EXPECT_EQ(other.ReadLine(), "after shrinking");
}

// A loop's only worker leaves its connections armed between requests. Before a second worker
// joins, they must become one-shot: else the newcomer keeps taking the event of the connection
// the first worker is blocked on, and two workers may take one parked connection at once.
TEST_F(TcpServerTest, GrowingPastOneWorkerNeitherSpinsOnTheBlockedConnectionNorLosesParkedOnes) {
  const int port = StartOneGrowingLoop();
  std::vector<std::unique_ptr<LoopbackClient>> parked = ConnectAndSend(port, 3, "ECHO parked\n");
  for (auto& client : parked) ASSERT_EQ(client->ReadLine(), "parked");
  LoopbackClient holder(port);
  holder.Send("ECHO parked too\n");
  ASSERT_EQ(holder.ReadLine(), "parked too");
  holder.Send("HOLD\n");
  ASSERT_TRUE(WaitForLog([](const ServerLog& l) { return l.held == 1; }));
  // Unread in the socket while its handler is blocked: the connection stays readable.
  holder.Send("ECHO queued behind the hold\n");
  for (auto& client : parked) {
    client->Send("ECHO during\n");
    EXPECT_EQ(client->ReadLine(), "during");
  }
  const double cpuBefore = ProcessCpuSeconds();
  std::this_thread::sleep_for(400ms);
  EXPECT_LT(ProcessCpuSeconds() - cpuBefore, 0.15) << "a worker spins on the blocked connection";

  release_.Update([](bool& released) { released = true; });
  EXPECT_EQ(holder.ReadLine(), "RELEASED");
  EXPECT_EQ(holder.ReadLine(), "queued behind the hold");
  ASSERT_TRUE(Eventually([this] { return server_.WorkerCount() == 1; }));
  for (auto& client : parked) {
    client->Send("ECHO after\n");
    EXPECT_EQ(client->ReadLine(), "after");
  }
  LoopbackClient fresh(port);
  fresh.Send("ECHO fresh\n");
  EXPECT_EQ(fresh.ReadLine(), "fresh");
  EXPECT_TRUE(log_.Get().exceptions.empty());
}

// A handler that is merely busy on the processor is not blocked: an extra thread would only take
// turns with it on the same processor. Only work that stays busy for long lets others through.
TEST_F(TcpServerTest, BusyHandlersGrowThePoolOnlyWhenBusyForLong) {
  server_.Settings.EventLoops = 1;
  server_.Settings.MaxWorkers = 4;
  const int port = Start();
  LoopbackClient busy(port);
  for (int i = 0; i < 3; ++i) {
    busy.Send("SPIN 60\n");
    EXPECT_EQ(busy.ReadLine(), "SPUN");
  }
  EXPECT_EQ(server_.WorkerCount(), 1u);

  busy.Send("SPIN\n");
  ASSERT_TRUE(WaitForLog([](const ServerLog& l) { return l.handlerCalls == 4; }));
  LoopbackClient other(port);
  other.Send("ECHO not starved\n");
  EXPECT_EQ(other.ReadLine(), "not starved");
  EXPECT_EQ(server_.WorkerCount(), 2u);
  spinReleased_ = true;
  EXPECT_EQ(busy.ReadLine(), "SPUN");
}

// A kept connection waits in its set without re-arming. Closing it must end that registration
// itself: a child process between fork and exec still holds the descriptor, and what the peer
// sends then would otherwise be reported for the connection already freed.
TEST_F(TcpServerTest, AConnectionClosedWhileAChildHoldsItsDescriptorRaisesNoMoreEvents) {
  server_.Settings.EventLoops = 1;
  const int port = Start();
  LoopbackClient closing(port);
  closing.Send("ECHO kept\n");
  ASSERT_EQ(closing.ReadLine(), "kept");
  LoopbackClient forking(port);
  forking.Send("FORK\n");
  ASSERT_EQ(forking.ReadLine(), "FORKED");
  closing.Send("QUIT\n");
  ASSERT_EQ(closing.ReadLine(), "BYE");
  ASSERT_TRUE(WaitForConnectionCount(1));
  const int callsBefore = log_.Get().handlerCalls;

  closing.Send("ECHO after the close\n");
  const double cpuBefore = ProcessCpuSeconds();
  std::this_thread::sleep_for(400ms);
  EXPECT_LT(ProcessCpuSeconds() - cpuBefore, 0.15) << "the worker keeps taking the closed connection's event";
  EXPECT_EQ(log_.Get().handlerCalls, callsBefore) << "the closed connection was served again";
  forking.Send("ECHO still served\n");
  EXPECT_EQ(forking.ReadLine(), "still served");
  LoopbackClient fresh(port);
  fresh.Send("ECHO fresh\n");
  EXPECT_EQ(fresh.ReadLine(), "fresh");
  EXPECT_TRUE(log_.Get().exceptions.empty());
}

TEST_F(TcpServerTest, HandlerFailureIsReportedAndClosesOnlyThatConnection) {
  const int port = Start();
  LoopbackClient failing(port);
  LoopbackClient healthy(port);
  failing.Send("THROW\n");
  EXPECT_TRUE(failing.WaitClosed());
  EXPECT_TRUE(WaitForLog([](const ServerLog& l) { return l.exceptions == std::vector<std::string>{"handler failed"}; }));
  healthy.Send("ECHO fine\n");
  EXPECT_EQ(healthy.ReadLine(), "fine");
}

TEST_F(TcpServerTest, PeerVanishingDuringALargeResponseNeitherKillsNorReports) {
  ::signal(SIGPIPE, SIG_DFL);
  const int port = Start();
  {
    LoopbackClient leaving(port);
    leaving.Send("BIG 50000000\n");
    leaving.ReadExactly(1000);
  }
  ASSERT_TRUE(WaitForLog([](const ServerLog& l) { return l.disconnects == 1; }));
  EXPECT_TRUE(log_.Get().exceptions.empty());
  LoopbackClient next(port);
  next.Send("ECHO alive\n");
  EXPECT_EQ(next.ReadLine(), "alive");
}

TEST_F(TcpServerTest, ServerFirstProtocolIsCalledOnAccept) {
  server_.Settings.CallHandlerOnAccept = true;
  server_.OnExecute = [](TcpConnection& connection) {
    if (!connection.HasBufferedInput() && connection.PollInput() != IoStatus::Done) {
      connection.WriteLn("220 ready");
      return HandlerResult::KeepOpen;
    }
    connection.WriteLn("250 " + connection.ReadLn());
    return HandlerResult::KeepOpen;
  };
  LoopbackClient client(Start());
  EXPECT_EQ(client.ReadLine(), "220 ready");
  client.Send("HELO x\r\n");
  EXPECT_EQ(client.ReadLine(), "250 HELO x");
}

TEST_F(TcpServerTest, AcceptedSocketsGoThroughTheTransportFactory) {
  Watched<int> made;
  server_.MakeTransport = [&made](UniqueFd socket) {
    made.Update([](int& count) { ++count; });
    return MakePlainTransport(std::move(socket));
  };
  LoopbackClient client(Start());
  client.Send("ECHO wrapped\n");
  EXPECT_EQ(client.ReadLine(), "wrapped");
  EXPECT_EQ(made.Get(), 1);
}

TEST_F(TcpServerTest, ListensOnIPv6Loopback) {
  server_.SetBinding("::1", 0);
  try {
    server_.SetActive(true);
  } catch (const NetError& error) {
    GTEST_SKIP() << "no IPv6 loopback: " << error.what();
  }
  LoopbackClient client(server_.ListeningPort(), "::1");
  client.Send("QUIT\n");
  EXPECT_EQ(client.ReadLine(), "BYE");
  EXPECT_TRUE(WaitForLog([](const ServerLog& l) { return l.disconnects == 1; }));
  EXPECT_EQ(log_.Get().disconnectedPeers, std::vector<std::string>{"::1"});
}

TEST_F(TcpServerTest, BusyAddressFailsActivationWithAClearError) {
  const int port = Start();
  TcpServer second;
  second.OnExecute = [](TcpConnection&) { return HandlerResult::Close; };
  second.SetBinding("127.0.0.1", port);
  try {
    second.SetActive(true);
    FAIL() << "second listener on a busy port";
  } catch (const NetError& error) {
    EXPECT_EQ(error.kind, NetErrorKind::SocketError);
    EXPECT_EQ(error.code, EADDRINUSE);
    EXPECT_NE(std::string(error.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos);
  }
  EXPECT_FALSE(second.Active());
}

TEST(TcpServerBindingTest, InvalidBindingsAreRefusedBeforeListening) {
  for (const auto& [ip, port] : std::vector<std::pair<std::string, int>>{
           {"999.0.0.1", 8080}, {"localhost", 8080}, {"127.0.0.1", -1}, {"127.0.0.1", 65536}}) {
    TcpServer server;
    server.OnExecute = [](TcpConnection&) { return HandlerResult::Close; };
    server.SetBinding(ip, port);
    try {
      server.SetActive(true);
      ADD_FAILURE() << ip << ":" << port << " accepted";
    } catch (const NetError& error) {
      EXPECT_EQ(error.kind, NetErrorKind::Other) << ip << ":" << port;
    }
    EXPECT_FALSE(server.Active());
  }
}

}  // namespace
}  // namespace quorvel::platform
