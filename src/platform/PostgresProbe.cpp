#include "platform/PostgresProbe.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/UniqueFd.h"

namespace quorvel::platform {
namespace {

constexpr uint32_t kProtocolVersion3 = 196608;  // 3.0: major 3 in the high 16 bits
constexpr std::string_view kCannotConnectNow = "57P03";
// The first answer is a short message; an error's text is read no further than this.
constexpr size_t kMaxAnswerBytes = 4096;

void AppendUint32(std::string& out, uint32_t value) {
  uint32_t network = htonl(value);
  out.append(reinterpret_cast<const char*>(&network), sizeof network);
}

std::string StartupPacket() {
  std::string body;
  AppendUint32(body, kProtocolVersion3);
  for (const char* text : {"user", "postgres", "database", "postgres", "application_name", "quorvel-probe"}) {
    body += text;
    body += '\0';
  }
  body += '\0';
  std::string packet;
  AppendUint32(packet, static_cast<uint32_t>(body.size() + 4));
  return packet + body;
}

bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Reads until the first message is whole (type, length, body), the peer closes or time runs out.
bool ReadFirstMessage(int fd, std::chrono::steady_clock::time_point deadline, char& type, std::string& body) {
  std::string got;
  for (;;) {
    if (got.size() >= 5) {
      uint32_t length = 0;
      std::memcpy(&length, got.data() + 1, sizeof length);
      length = ntohl(length);
      size_t wanted = std::min<size_t>(1 + length, kMaxAnswerBytes);
      if (got.size() >= wanted || length < 4) {
        type = got[0];
        body = got.substr(5, wanted > 5 ? wanted - 5 : 0);
        return true;
      }
    }
    if (!WaitFor(fd, POLLIN, deadline)) return false;
    char buffer[1024];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

PostgresAnswer ClassifyPostgresAnswer(char type, std::string_view body) {
  if (type != 'E') return PostgresAnswer::Ready;  // 'R': it asks us to log in
  // An error's fields: a type byte, a text, a zero; 'C' holds the SQLSTATE.
  size_t at = 0;
  while (at < body.size() && body[at] != '\0') {
    char field = body[at++];
    size_t end = body.find('\0', at);
    std::string_view value = body.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (field == 'C') return value == kCannotConnectNow ? PostgresAnswer::NotYet : PostgresAnswer::Ready;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return PostgresAnswer::Ready;
}

PostgresAnswer ProbePostgres(const std::string& socketPath, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_un local{};
  if (socketPath.empty() || socketPath.size() >= sizeof local.sun_path) return PostgresAnswer::NoAnswer;
  local.sun_family = AF_UNIX;
  socketPath.copy(local.sun_path, socketPath.size());
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) return PostgresAnswer::NoAnswer;
  // A local socket connects at once or is refused: no waiting needed here.
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return PostgresAnswer::NoAnswer;
  const std::string packet = StartupPacket();
  if (::send(socket.Get(), packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size()))
    return PostgresAnswer::NoAnswer;
  char type = 0;
  std::string body;
  if (!ReadFirstMessage(socket.Get(), deadline, type, body)) return PostgresAnswer::NoAnswer;
  PostgresAnswer answer = ClassifyPostgresAnswer(type, body);
  // Let in without a password: end the session properly rather than drop it.
  if (answer == PostgresAnswer::Ready && type == 'R') {
    std::string terminate = "X";
    AppendUint32(terminate, 4);
    ::send(socket.Get(), terminate.data(), terminate.size(), MSG_NOSIGNAL);
  }
  return answer;
}

}  // namespace quorvel::platform
