#pragma once
// Whether a Firebird server answers yet. It says nothing until the client has spoken, so the probe
// sends the opening request of its wire protocol (an attach offering protocol versions 10 to 13)
// and reads the first word of the answer: an operation the protocol answers an opening with means
// a Firebird server listens there, not merely some program that holds the port.
//
// The probe offers the server's own current version on purpose: a Firebird 3 server that turned a
// connection away (op_reject, for an old version alone) was seen to ignore SIGTERM afterwards.
#include <chrono>
#include <string>
#include <string_view>

namespace quorvel::platform {

enum class FirebirdAnswer { NoAnswer, NotFirebird, Ready };

FirebirdAnswer ProbeFirebird(const std::string& address, int port, std::chrono::milliseconds timeout);

// The opening request the probe sends (XDR: big-endian words, strings padded to four bytes).
std::string FirebirdConnectRequest();
// The decision on the first bytes of the answer, apart from the socket.
FirebirdAnswer ClassifyFirebirdAnswer(std::string_view firstBytes);

}  // namespace quorvel::platform
