/*
 * Probes TCP and Unix-socket servers with non-blocking sockets, using one deadline per call that
 * the connect and the reads share. Probe sorts the outcome into three answers: Refused when no
 * connection is made, Connected when the server accepts but sends nothing before the deadline, and
 * Spoke when at least one byte is waiting. AskServer sends a request and collects up to a given
 * number of answer bytes under the same deadline. Address text is parsed only as numeric IPv4 or
 * IPv6; host names are not looked up.
 */
#include "platform/PortProbe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/UniqueFd.h"

namespace quorvel::platform {
namespace {

bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The remainder is truncated to milliseconds, so under 1 ms left counts as expired and returns
    // false instead of polling with 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    // EINTR loops and recomputes the remainder, so signals never stretch the wait past the
    // deadline.
    if (ready == 0 || errno != EINTR) return false;
  }
}

// A connected socket within the deadline; invalid when none could be made.
UniqueFd ConnectWithin(const sockaddr_storage& storage, socklen_t length, std::chrono::steady_clock::time_point deadline) {
  UniqueFd socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) return {};
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; the socket becomes writable once
    // the attempt ends.
    if (errno != EINPROGRESS || !WaitFor(socket.Get(), POLLOUT, deadline)) return {};
    int error = 0;
    socklen_t size = sizeof error;
    // Writability only means the attempt finished; SO_ERROR says whether it was refused.
    if (::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return {};
  }
  return socket;
}

ProbeAnswer Probe(const sockaddr_storage& storage, socklen_t length, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  UniqueFd socket = ConnectWithin(storage, length, deadline);
  if (!socket.Valid()) return ProbeAnswer::Refused;
  // A server that stays silent until the deadline is Connected; one that greets first is Spoke.
  if (!WaitFor(socket.Get(), POLLIN, deadline)) return ProbeAnswer::Connected;
  char byte = 0;
  // MSG_PEEK looks at the byte without consuming it; 0 (the peer closed at once) or an error still
  // counts as Connected.
  return ::recv(socket.Get(), &byte, 1, MSG_PEEK) > 0 ? ProbeAnswer::Spoke : ProbeAnswer::Connected;
}

// An IPv4 or IPv6 address text and a port as a socket address; false for anything else.
bool ToSocketAddress(const std::string& address, int port, sockaddr_storage& storage, socklen_t& length) {
  storage = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // IPv4 is tried first; "::1" fails it and parses as IPv6, while host names fail both and end as
  // Refused.
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    // htons puts the port in network byte order.
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

ProbeAnswer ProbeServer(const std::string& address, int port, std::chrono::milliseconds timeout) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (!ToSocketAddress(address, port, storage, length)) return ProbeAnswer::Refused;
  return Probe(storage, length, timeout);
}

ProbeAnswer ProbeLocalServer(const std::string& socketPath, std::chrono::milliseconds timeout) {
  sockaddr_storage storage{};
  auto* local = reinterpret_cast<sockaddr_un*>(&storage);
  // The path must leave room for a terminating zero; the zeroed storage supplies it, because copy
  // writes none.
  if (socketPath.empty() || socketPath.size() >= sizeof local->sun_path) return ProbeAnswer::Refused;
  local->sun_family = AF_UNIX;
  socketPath.copy(local->sun_path, socketPath.size());
  return Probe(storage, static_cast<socklen_t>(sizeof *local), timeout);
}

std::optional<std::string> AskServer(const std::string& address, int port, const std::string& request, size_t answerBytes,
                                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (!ToSocketAddress(address, port, storage, length)) return std::nullopt;
  UniqueFd socket = ConnectWithin(storage, length, deadline);
  if (!socket.Valid()) return std::nullopt;
  // Partial sends advance sent until the whole request is out.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(socket.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN waits for writability within the same deadline; once the deadline passes, the failed
    // send falls through to the nullopt below.
    if (n < 0 && errno == EAGAIN && WaitFor(socket.Get(), POLLOUT, deadline)) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  // Reading stops at answerBytes, at the deadline or when the peer closes; whatever arrived by
  // then is returned, so "" means connected but no answer.
  while (answer.size() < answerBytes && WaitFor(socket.Get(), POLLIN, deadline)) {
    char buffer[512];
    // Each read asks for no more than is still missing, so answer never exceeds answerBytes.
    ssize_t n = ::recv(socket.Get(), buffer, std::min(sizeof buffer, answerBytes - answer.size()), 0);
    // A spurious EAGAIN after readiness retries; the loop condition waits again within the
    // deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  return answer;
}

}  // namespace quorvel::platform
