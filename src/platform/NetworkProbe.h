#pragma once
// Questions asked of the network stack without serving anything: can this process open a socket
// at all, and does something accept connections at an address.
#include <chrono>

#include "platform/SocketAddress.h"

namespace quorvel::platform {

// False when the system refuses TCP sockets altogether; a process out of descriptors still has a
// network stack, so that counts as available.
bool NetworkStackAvailable();

// True when a TCP connection to address is accepted within timeout.
bool CanConnect(const SocketAddress& address, std::chrono::milliseconds timeout);

}  // namespace quorvel::platform
