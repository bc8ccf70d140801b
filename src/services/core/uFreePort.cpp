/*
 * Finds a TCP port a listener can be opened on by trying candidates in rising order, and keeps
 * retrying when a port found free is taken before the real listener binds it. CanListenOn and
 * CanConnectTo report false when the address and port do not parse. SearchFreePort builds on the
 * listen probe, ListenOnFreePort on SearchFreePort, and IsPortInUse combines both probes.
 */
#include "services/core/uFreePort.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/NetTransport.h"
#include "platform/NetworkProbe.h"
#include "platform/SocketAddress.h"
#include "platform/TcpServer.h"

namespace quorvel {
namespace {

using platform::SocketAddress;

// The test listener is closed at once, so its queue length does not matter.
constexpr int kProbeBacklog = 1;
constexpr int kLowestPort = 1;

bool CanListenOn(const std::string& address, int port) {
  const std::optional<SocketAddress> socketAddress = SocketAddress::Parse(address, port);
  if (!socketAddress) return false;
  try {
    platform::TcpServer::OpenListener(*socketAddress, kProbeBacklog);
    return true;
  } catch (const platform::NetError&) {
    return false;
  }
}

bool CanConnectTo(const std::string& address, int port) {
  const std::optional<SocketAddress> socketAddress = SocketAddress::Parse(address, port);
  if (!socketAddress) return false;
  return platform::CanConnect(*socketAddress, kPortProbeConnectTimeout);
}

}  // namespace

bool SearchFreePort(const std::string& address, int firstPort, int count, int& port) {
  port = -1;
  if (count < 0) return false;
  // Port 0 would let the system pick any port, which is not a port of the asked range.
  const long first = std::max<long>(firstPort, kLowestPort);
  // last is inclusive, so firstPort 8080 with count 2 tries 8080, 8081 and 8082.
  const long last = std::min<long>(static_cast<long>(firstPort) + count, kHighestPort);
  for (long candidate = first; candidate <= last; ++candidate) {
    if (CanListenOn(address, static_cast<int>(candidate))) {
      port = static_cast<int>(candidate);
      return true;
    }
  }
  return false;
}

int SearchFreePort(const std::string& address, int firstPort, int count) {
  int port = -1;
  SearchFreePort(address, firstPort, count, port);
  return port;
}

int ListenOnFreePort(const std::string& address, int port, int lastPort, const std::function<void(int)>& listen) {
  for (;;) {
    try {
      listen(port);
      return port;
    } catch (const platform::NetError& error) {
      if (error.code != EADDRINUSE || port >= lastPort) throw;
      // The count makes the search end exactly at lastPort: port 8080 with lastPort 8085 searches
      // from 8081 with count 4, up to 8081 + 4 = 8085.
      const int next = SearchFreePort(address, port + 1, lastPort - port - 1);
      if (next < 0) throw;
      port = next;
    }
  }
}

bool IsPortInUse(const std::string& address, int port) {
  // An address that does not parse fails the listen probe, so it is reported as in use without a
  // connection attempt.
  if (!CanListenOn(address, port)) return true;
  return CanConnectTo(address, port);
}

}  // namespace quorvel
