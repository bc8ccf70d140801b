#pragma once
// Stream connections to a server's private Unix socket (a pool of FastCGI workers): connecting
// without waiting, telling whether a kept connection is still whole, and finding the process at
// the other end, which a pool of forked workers sharing one listening socket does not tell
// (SO_PEERCRED names the process that listened, not the one that accepted).
#include <sys/types.h>

#include <string>

#include "platform/UniqueFd.h"

namespace quorvel::platform {

// Connects to the socket at path; the descriptor is non-blocking and closed on exec. An invalid
// descriptor, with error set to the errno value, when no server takes the connection (ENOENT,
// ECONNREFUSED, EAGAIN while its backlog is full, ENAMETOOLONG for a path a socket cannot have).
UniqueFd ConnectLocalStream(const std::string& path, int& error);

// A kept connection that should have nothing to say between requests: false when the server
// closed or reset it, or sent something unasked.
bool IdleConnectionIntact(int fd);

// Sends signal to the process of processGroup that holds the other end of the connected Unix
// socket fd. Returns 0, or an errno value: ESRCH when no process of the group holds it (the
// connection still waits to be accepted), EOPNOTSUPP when the kernel cannot name the peer.
int SignalLocalSocketPeer(int fd, pid_t processGroup, int signal);

}  // namespace quorvel::platform
