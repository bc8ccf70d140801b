#pragma once
// The byte pipe under a TCP connection, and the errors of the network layer.
// A connection reads and writes only through NetTransport, so a TLS session can wrap an accepted
// socket later without touching the connection or server code. Transports are non-blocking: they
// report "would block" and the connection does the waiting, which keeps every time-out in one place.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace quorvel::platform {

enum class NetErrorKind {
  SocketError,       // the operating system refused an operation; `code` holds errno
  ClosedGracefully,  // the peer ended the connection in an orderly way
  Timeout,           // no progress within the read or write time-out
  Other,             // protocol limits, use after disconnect, files shorter than announced
};

class NetError : public std::runtime_error {
 public:
  NetError(NetErrorKind errorKind, const std::string& message, int errorCode = 0);

  static NetError FromErrno(int errorCode, std::string_view operation);
  static NetError PeerClosed();
  static NetError TimedOut(std::string_view what);

  // ECONNRESET: the peer aborted the connection; callers end quietly on it.
  bool IsConnectionReset() const;

  NetErrorKind kind;
  int code;
};

enum class IoStatus {
  Done,        // `bytes` were moved (at least one)
  WantRead,    // nothing moved; wait until the socket is readable and call again
  WantWrite,   // nothing moved; wait until the socket is writable and call again
  PeerClosed,  // reading only: the peer ended its sending side
};

struct IoResult {
  IoStatus status;
  size_t bytes;
};

class NetTransport {
 public:
  virtual ~NetTransport() = default;

  // The socket to wait on. Stays valid until the transport is destroyed.
  virtual int Handle() const = 0;
  // Hard failures (reset, broken pipe, ...) throw NetError of kind SocketError.
  virtual IoResult Read(void* buffer, size_t size) = 0;
  // moreFollows: the caller sends more at once, so the data may wait to fill a packet.
  virtual IoResult Write(const void* data, size_t size, bool moreFollows) = 0;
  // Bytes already received and decoded inside the transport; the socket will not signal them.
  virtual size_t Pending() const = 0;
  // False while the transport's own opening exchange (a TLS handshake) is still running; the
  // server then gives the connection its handshake time-out instead of the read time-out.
  virtual bool Established() const { return true; }
  // Ends our sending side in an orderly way; the descriptor stays open.
  virtual void Shutdown() = 0;
  // Only a transport that puts file bytes on the wire unchanged can use sendfile.
  virtual bool CanSendFile() const = 0;
  virtual IoResult SendFile(int fileFd, off_t offset, size_t count) = 0;
};

// Builds the transport for an accepted socket; the TLS layer supplies its own.
using TransportFactory = std::function<std::unique_ptr<NetTransport>(UniqueFd socket)>;

class PlainSocketTransport final : public NetTransport {
 public:
  explicit PlainSocketTransport(UniqueFd socket);

  int Handle() const override { return socket_.Get(); }
  IoResult Read(void* buffer, size_t size) override;
  IoResult Write(const void* data, size_t size, bool moreFollows) override;
  size_t Pending() const override { return 0; }
  void Shutdown() override;
  bool CanSendFile() const override { return true; }
  IoResult SendFile(int fileFd, off_t offset, size_t count) override;

 private:
  UniqueFd socket_;
};

std::unique_ptr<NetTransport> MakePlainTransport(UniqueFd socket);

// For threads that send files all the time (the server's workers): SIGPIPE stays blocked on the
// calling thread from now on, which spares three calls around every sendfile. Child processes
// start with a clean signal mask whatever thread starts them.
void KeepSigpipeBlockedOnThisThread();

}  // namespace quorvel::platform
