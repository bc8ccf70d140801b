#pragma once
// Whether a PostgreSQL server takes sessions yet. Its postmaster accepts connections long before
// it can serve them (while it starts or recovers it turns each one away with SQLSTATE 57P03), so
// a connection alone proves nothing: the probe sends a session's opening packet and reads the
// first answer. Anything but "cannot connect now" (a login request, an unknown role) means the
// server takes sessions.
#include <chrono>
#include <string>
#include <string_view>

namespace quorvel::platform {

enum class PostgresAnswer { NoAnswer, NotYet, Ready };

// Through the server's Unix socket (folder/.s.PGSQL.<port>).
PostgresAnswer ProbePostgres(const std::string& socketPath, std::chrono::milliseconds timeout);

// The decision on the server's first answer (message type and body), apart from the socket.
PostgresAnswer ClassifyPostgresAnswer(char type, std::string_view body);

}  // namespace quorvel::platform
