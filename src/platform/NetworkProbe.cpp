/*
 * Asks the network stack questions through short-lived sockets: whether TCP sockets can be created
 * at all, and whether an address accepts a connection within a time-out; each socket closes when
 * its UniqueFd leaves scope.
 */
#include "platform/NetworkProbe.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/UniqueFd.h"

namespace quorvel::platform {

bool NetworkStackAvailable() {
  const UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // errno is read only when the socket call failed.
  return probe.Valid() || errno == EMFILE || errno == ENFILE;
}

bool CanConnect(const SocketAddress& address, std::chrono::milliseconds timeout) {
  const UniqueFd socket(::socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.Valid()) return false;
  // An immediate connection, possible on loopback, needs no wait.
  if (::connect(socket.Get(), address.Get(), address.Length()) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd watch{socket.Get(), POLLOUT, 0};
  int ready = -1;
  do {
    ready = ::poll(&watch, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  // 0 is the time-out and a negative value a poll failure; both count as not connectable.
  if (ready <= 0) return false;
  int error = 0;
  socklen_t length = sizeof(error);
  // Writability only means the attempt ended; SO_ERROR tells whether it was accepted or refused.
  if (::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  return error == 0;
}

}  // namespace quorvel::platform
