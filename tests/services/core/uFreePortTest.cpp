#include "services/core/uFreePort.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/SocketAddress.h"
#include "platform/TcpServer.h"
#include "platform/UniqueFd.h"

namespace quorvel {
namespace {

using platform::SocketAddress;
using platform::UniqueFd;

constexpr const char* kLoopback = "127.0.0.1";

// Holds a port: a listener, or a socket only bound (as another program may hold one).
// Empty when the port is already taken by someone else, which serves a test just as well.
std::optional<UniqueFd> Hold(int port, bool listen = true) {
  const auto address = SocketAddress::Parse(kLoopback, port);
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (::bind(socket.Get(), address->Get(), address->Length()) != 0) return std::nullopt;
  if (listen && ::listen(socket.Get(), 4) != 0) return std::nullopt;
  return socket;
}

// A port that was free a moment ago, from the system's ephemeral range.
int SomeFreePort() {
  UniqueFd probe = platform::TcpServer::OpenListener(*SocketAddress::Parse(kLoopback, 0), 1);
  return SocketAddress::LocalOf(probe.Get()).Port();
}

TEST(SearchFreePortTest, SkipsBusyPortsAndReportsTheFirstFreeOne) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int first = SomeFreePort();
    if (first > 65530) continue;
    auto busyListening = Hold(first);
    auto busyBound = Hold(first + 1, false);
    if (!busyListening || !busyBound || !Hold(first + 2)) continue;  // raced with another program
    int port = 0;
    EXPECT_TRUE(SearchFreePort(kLoopback, first, 1000, port));
    EXPECT_EQ(port, first + 2);
    EXPECT_EQ(SearchFreePort(kLoopback, first, 1000), first + 2);
    return;
  }
  GTEST_FAIL() << "no run of three free ports found";
}

TEST(SearchFreePortTest, CountZeroTriesExactlyOnePort) {
  const int port = SomeFreePort();
  EXPECT_EQ(SearchFreePort(kLoopback, port, 0), port);
  auto busy = Hold(port);
  EXPECT_EQ(SearchFreePort(kLoopback, port, 0), -1);
}

TEST(SearchFreePortTest, WholeRangeTakenYieldsMinusOne) {
  // firstPort .. firstPort + 1000 inclusive, above the usual ephemeral range.
  constexpr int kFirst = 61000;
  std::vector<UniqueFd> held;
  for (int port = kFirst; port <= kFirst + 1000; ++port)
    if (auto socket = Hold(port)) held.push_back(std::move(*socket));
  int port = 0;
  EXPECT_FALSE(SearchFreePort(kLoopback, kFirst, 1000, port));
  EXPECT_EQ(port, -1);
}

TEST(SearchFreePortTest, NeverGoesBeyondTheHighestPort) {
  auto top = Hold(kHighestPort);
  auto belowTop = Hold(kHighestPort - 1);
  if (!top && !belowTop) GTEST_SKIP() << "ports 65534 and 65535 are taken";
  EXPECT_EQ(SearchFreePort(kLoopback, kHighestPort - 1, 1000), -1);
  top.reset();
  if (Hold(kHighestPort)) {
    EXPECT_EQ(SearchFreePort(kLoopback, kHighestPort, 1000), kHighestPort);
  }
}

TEST(SearchFreePortTest, UnusableAddressFindsNothing) {
  EXPECT_EQ(SearchFreePort("not an address", 20000, 3), -1);
  // 192.0.2.1 (documentation range) is not an address of this machine.
  EXPECT_EQ(SearchFreePort("192.0.2.1", 20000, 3), -1);
}

TEST(IsPortInUseTest, BoundOrListeningPortIsInUseWithoutBeingConnectedTo) {
  const int port = SomeFreePort();
  auto listening = Hold(port);
  ASSERT_TRUE(listening);
  EXPECT_TRUE(IsPortInUse(kLoopback, port));
  // The listener was never connected to: nothing waits in its queue.
  EXPECT_EQ(::accept(listening->Get(), nullptr, nullptr), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

  const int other = SomeFreePort();
  auto bound = Hold(other, false);
  ASSERT_TRUE(bound);
  EXPECT_TRUE(IsPortInUse(kLoopback, other));
}

TEST(IsPortInUseTest, FreePortIsNotInUse) {
  EXPECT_FALSE(IsPortInUse(kLoopback, SomeFreePort()));
}

TEST(IsPortInUseTest, ListenerOnEveryAddressMakesTheLoopbackPortBusy) {
  const int port = SomeFreePort();
  UniqueFd any = platform::TcpServer::OpenListener(*SocketAddress::Parse("0.0.0.0", port), 4);
  EXPECT_TRUE(IsPortInUse(kLoopback, port));
  EXPECT_EQ(SearchFreePort(kLoopback, port, 0), -1);
}

// The port found free is taken before the listener binds it: listening goes on at the next
// free port; any other failure, or none left, is reported as it came.
TEST(ListenOnFreePortTest, APortTakenAfterTheSearchLeadsToTheNextFreeOne) {
  std::vector<int> tried;
  std::optional<UniqueFd> listener;
  const auto listenFor = [&](int port) {
    tried.push_back(port);
    listener = platform::TcpServer::OpenListener(*SocketAddress::Parse(kLoopback, port), 1);
  };
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int first = SomeFreePort();
    if (first > 65530) continue;
    auto taken = Hold(first);
    if (!taken || !Hold(first + 1)) continue;  // raced with another program
    tried.clear();
    EXPECT_EQ(ListenOnFreePort(kLoopback, first, first + 10, listenFor), first + 1);
    EXPECT_EQ(tried, (std::vector<int>{first, first + 1}));
    ASSERT_TRUE(listener);
    EXPECT_EQ(SocketAddress::LocalOf(listener->Get()).Port(), first + 1);

    listener.reset();
    tried.clear();
    EXPECT_THROW(ListenOnFreePort(kLoopback, first, first, listenFor), platform::NetError) << "no port left";
    EXPECT_EQ(tried, std::vector<int>{first});
    break;
  }
  ASSERT_FALSE(tried.empty()) << "no run of two free ports found";

  int calls = 0;
  const auto refused = [&](int) {
    ++calls;
    throw platform::NetError(platform::NetErrorKind::SocketError, "Cannot listen: Permission denied.", EACCES);
  };
  EXPECT_THROW(ListenOnFreePort(kLoopback, 80, 1080, refused), platform::NetError);
  EXPECT_EQ(calls, 1) << "only a taken port leads to another";
}

}  // namespace
}  // namespace quorvel
