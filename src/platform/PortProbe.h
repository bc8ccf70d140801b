#pragma once
// Whether a server on this machine answers yet: a connection it accepts and, for servers that
// speak first (database servers send a greeting), the first bytes it sends.
#include <chrono>
#include <optional>
#include <string>

namespace quorvel::platform {

enum class ProbeAnswer { Refused, Connected, Spoke };

// Connects to address:port (IPv4 or IPv6 text) within timeout and waits the rest of timeout
// for the server's first bytes.
ProbeAnswer ProbeServer(const std::string& address, int port, std::chrono::milliseconds timeout);
// The same through a Unix socket: a server's private socket names that server alone, where a
// port may be answered by another program that holds it.
ProbeAnswer ProbeLocalServer(const std::string& socketPath, std::chrono::milliseconds timeout);

// For servers that wait for the client to speak: connects to address:port, sends request and
// reads the answer until answerBytes have come, the server closes or timeout passes. nullopt
// when no connection was made or the request could not be sent; else what came (maybe less).
std::optional<std::string> AskServer(const std::string& address, int port, const std::string& request, size_t answerBytes,
                                     std::chrono::milliseconds timeout);

}  // namespace quorvel::platform
