/*
 * Builds and reads socket addresses kept as a sockaddr_storage plus a length, where length 0 marks
 * an empty address. Parse tries the literal as IPv4, then as IPv6. LocalOf and PeerOf obtain
 * addresses through getsockname and getpeername and hand them to FromSockaddr, and IP, Port and
 * ToString read the stored family back.
 */
#include "platform/SocketAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace quorvel::platform {
namespace {

constexpr int kHighestPort = 65535;

std::string_view StripBrackets(std::string_view ip) {
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') return ip.substr(1, ip.size() - 2);
  return ip;
}

}  // namespace

std::optional<SocketAddress> SocketAddress::Parse(std::string_view ip, int port) {
  if (port < 0 || port > kHighestPort) return std::nullopt;
  // An empty ip becomes the IPv4 any-address, and brackets are stripped so "[::1]" parses like
  // "::1"; the std::string copy gives inet_pton a terminated literal.
  const std::string literal(ip.empty() ? std::string_view("0.0.0.0") : StripBrackets(ip));
  SocketAddress result;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&result.storage_);
  if (inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    result.length_ = sizeof(sockaddr_in);
    return result;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.storage_);
  if (inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    result.length_ = sizeof(sockaddr_in6);
    return result;
  }
  return std::nullopt;
}

SocketAddress SocketAddress::FromSockaddr(const sockaddr* address, socklen_t length) {
  SocketAddress result;
  // A null, empty or over-long address leaves the result empty (length 0) rather than copying past
  // storage_.
  if (address != nullptr && length > 0 && length <= static_cast<socklen_t>(sizeof(result.storage_))) {
    std::memcpy(&result.storage_, address, length);
    result.length_ = length;
  }
  return result;
}

SocketAddress SocketAddress::LocalOf(int socketFd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (getsockname(socketFd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  return FromSockaddr(reinterpret_cast<sockaddr*>(&storage), length);
}

SocketAddress SocketAddress::PeerOf(int socketFd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (getpeername(socketFd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  return FromSockaddr(reinterpret_cast<sockaddr*>(&storage), length);
}

std::string SocketAddress::IP() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (length_ > 0 && storage_.ss_family == AF_INET) {
    // Dotted quad written by hand: inet_ntop goes through sprintf, which cost more than the rest
    // of accepting a connection.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr);
    std::string dotted;
    // 15 characters fit the longest form, 255.255.255.255.
    dotted.reserve(15);
    // Each byte is written without leading zeros through its hundreds, tens and units digits: 192
    // gives "192", 10 gives "10", 7 gives only "7".
    for (int i = 0; i < 4; ++i) {
      if (i > 0) dotted += '.';
      const unsigned value = bytes[i];
      if (value >= 100) dotted += static_cast<char>('0' + value / 100);
      if (value >= 10) dotted += static_cast<char>('0' + value / 10 % 10);
      dotted += static_cast<char>('0' + value % 10);
    }
    return dotted;
  }
  if (length_ > 0 && storage_.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text, sizeof(text));
    return text;
  }
  // An empty address, or one of another family, reads as the IPv4 any-address, the same text as
  // kNoClientAddress.
  return "0.0.0.0";
}

int SocketAddress::Port() const {
  if (length_ > 0 && storage_.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (length_ > 0 && storage_.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  // An empty address, or one of another family, has port 0.
  return 0;
}

std::string SocketAddress::ToString() const {
  const std::string port = std::to_string(Port());
  // IPv6 literals are bracketed so the port's colon is not read as part of the address, e.g.
  // "[::1]:80".
  if (Family() == AF_INET6) return "[" + IP() + "]:" + port;
  return IP() + ":" + port;
}

}  // namespace quorvel::platform
