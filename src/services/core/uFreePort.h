#pragma once
// Choosing a free TCP port for a listener and probing whether something listens on a port.
// A port counts as free when a listener can be opened on it with the same socket options the
// program's own TCP server uses (platform::TcpServer::OpenListener).
#include <chrono>
#include <functional>
#include <string>

namespace quorvel {

inline constexpr int kHighestPort = 65535;
// IsPortInUse waits this long for its test connection.
inline constexpr std::chrono::milliseconds kPortProbeConnectTimeout{200};

// Tries firstPort, firstPort + 1, ..., firstPort + count (count + 1 candidates, never beyond
// 65535, never below 1) on address; the first that can be listened on is stored in port and the
// result is true. Otherwise port is -1 and the result false.
bool SearchFreePort(const std::string& address, int firstPort, int count, int& port);
// The same search returning the port, or -1 when none is free.
int SearchFreePort(const std::string& address, int firstPort, int count);

// Listens through listen(port), which throws platform::NetError. A port found free can be taken
// by another program before the listener binds it: when listen reports that (EADDRINUSE), the
// search goes on from the next port up to lastPort and listen is called again. Returns the port
// listened on; any other failure, or the last one when no port is left, is thrown on.
int ListenOnFreePort(const std::string& address, int port, int lastPort, const std::function<void(int)>& listen);

// True when no listener can be opened on address:port, or when one can but a connection to
// address:port then succeeds within kPortProbeConnectTimeout.
bool IsPortInUse(const std::string& address, int port);

}  // namespace quorvel
