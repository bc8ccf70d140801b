#pragma once
// An IPv4 or IPv6 socket address built from a numeric literal, as bindings are configured.
// Host names are not resolved: a binding names an address of this machine.
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

// The client address of log lines and events that have no client.
inline constexpr const char* kNoClientAddress = "0.0.0.0";

class SocketAddress {
 public:
  // ip: "127.0.0.1", "::1" or "[::1]"; "" means every IPv4 address. port: 0..65535.
  static std::optional<SocketAddress> Parse(std::string_view ip, int port);
  static SocketAddress FromSockaddr(const sockaddr* address, socklen_t length);
  // The local or remote end of a connected socket; an empty address when it cannot be read.
  static SocketAddress LocalOf(int socketFd);
  static SocketAddress PeerOf(int socketFd);

  int Family() const { return storage_.ss_family; }
  bool IsValid() const { return length_ > 0; }
  // The literal without brackets ("0.0.0.0" for an empty address).
  std::string IP() const;
  int Port() const;
  // "127.0.0.1:80" or "[::1]:80", for messages.
  std::string ToString() const;

  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t Length() const { return length_; }

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

}  // namespace quorvel::platform
