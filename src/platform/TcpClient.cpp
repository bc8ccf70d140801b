/*
 * A client TCP connection on POSIX sockets with optional TLS through OpenSSL. Connect opens a
 * non-blocking socket so that poll can bound the connect wait. It then switches the socket to
 * blocking and relies on SO_RCVTIMEO and SO_SNDTIMEO for later waits, so a read or write that
 * times out surfaces as EAGAIN and becomes a TimedOut error. Once StartTls has created ssl_,
 * ReceiveSome and Write go through SSL_read and SSL_write_ex instead of recv and send, and
 * ReadLine buffers received bytes in input_. fdMutex_ and the atomic fd_ let Interrupt shut the
 * socket down from another thread while Connect and Close replace it.
 */
#include "platform/TcpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/SocketAddress.h"

namespace quorvel::platform {
namespace {

constexpr size_t kReceiveChunk = 16384;

// Splits milliseconds into seconds and microseconds, e.g. 2500 ms becomes 2 s and 500000 µs.
timeval ToTimeval(std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return value;
}

// Empties this thread's OpenSSL error queue and joins the messages with "; "; the result is empty
// when the queue held nothing.
std::string OpenSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += (text.empty() ? "" : "; ") + std::string(buffer);
  }
  return text;
}

// The buffer is large enough for either an IPv4 or an IPv6 address.
bool IsAddressLiteral(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

TcpClient::~TcpClient() { Close(); }

void TcpClient::Connect(const std::string& address, int port, std::chrono::milliseconds timeout) {
  // Any previous connection, its TLS state and its buffered input are dropped first.
  Close();
  std::optional<SocketAddress> target = SocketAddress::Parse(address, port);
  if (!target) throw NetError(NetErrorKind::Other, "Not an address: " + address);
  UniqueFd socket(::socket(target->Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.Valid()) throw NetError::FromErrno(errno, "socket");
  // With SOCK_NONBLOCK, connect returns EINPROGRESS at once instead of blocking, and poll then
  // bounds the wait by timeout.
  if (::connect(socket.Get(), target->Get(), target->Length()) != 0) {
    if (errno != EINPROGRESS) throw NetError::FromErrno(errno, "connect to " + target->ToString());
    pollfd wait{socket.Get(), POLLOUT, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(timeout.count()));
    if (ready == 0) throw NetError::TimedOut("connect to " + target->ToString());
    if (ready < 0) throw NetError::FromErrno(errno, "connect to " + target->ToString());
    // A writable socket only says the attempt has finished; SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) throw NetError::FromErrno(error, "connect to " + target->ToString());
  }
  // Back to blocking mode, so later reads and writes wait under the socket time-outs that
  // SetTimeout sets.
  int flags = ::fcntl(socket.Get(), F_GETFL);
  ::fcntl(socket.Get(), F_SETFL, flags & ~O_NONBLOCK);
  // Turns off Nagle's delay so short lines leave at once.
  int one = 1;
  ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  {
    // Published under the lock, so Interrupt sees either no descriptor or this one.
    std::lock_guard lock(fdMutex_);
    socket_ = std::move(socket);
    fd_ = socket_.Get();
  }
  // A new connection clears an interrupt that was aimed at the previous one.
  interrupted_ = false;
  SetTimeout(timeout);
}

void TcpClient::SetTimeout(std::chrono::milliseconds timeout) {
  timeval value = ToTimeval(timeout);
  ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  ::setsockopt(socket_.Get(), SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

size_t TcpClient::ReceiveSome(char* buffer, size_t size) {
  // After Interrupt the socket stays open, but every call fails here.
  if (!socket_.Valid() || interrupted_) throw NetError(NetErrorKind::Other, "The connection was closed.");
  if (ssl_) {
    ERR_clear_error();
    int got = SSL_read(ssl_, buffer, static_cast<int>(size));
    if (got > 0) return static_cast<size_t>(got);
    int error = SSL_get_error(ssl_, got);
    if (error == SSL_ERROR_ZERO_RETURN) throw NetError::PeerClosed();
    // A read stopped by SO_RCVTIMEO reports EAGAIN, which SSL surfaces as WANT_READ or as a
    // SYSCALL error.
    if (error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
      throw NetError::TimedOut("read");
    // A SYSCALL error with errno 0 is an end of the stream without a TLS close alert, and it
    // counts as the peer closing.
    if (error == SSL_ERROR_SYSCALL && errno == 0) throw NetError::PeerClosed();
    if (error == SSL_ERROR_SYSCALL) throw NetError::FromErrno(errno, "read");
    throw NetError(NetErrorKind::Other, "TLS read failed: " + OpenSslErrors());
  }
  for (;;) {
    ssize_t got = ::recv(socket_.Get(), buffer, size, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) throw NetError::PeerClosed();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw NetError::TimedOut("read");
    throw NetError::FromErrno(errno, "read");
  }
}

std::string TcpClient::ReadLine(size_t maxLength) {
  for (;;) {
    // Lines already held in input_ are returned before more is read, so bytes received past one
    // line serve the next call.
    size_t end = input_.find('\n');
    if (end != std::string::npos) {
      std::string line = input_.substr(0, end);
      input_.erase(0, end + 1);
      // Both LF and CRLF endings are accepted; maxLength is checked after the CR is removed.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > maxLength) throw NetError(NetErrorKind::Other, "Max line length exceeded.");
      return line;
    }
    // The + 1 leaves room for the CR of a line of exactly maxLength bytes whose LF has not arrived
    // yet.
    if (input_.size() > maxLength + 1) throw NetError(NetErrorKind::Other, "Max line length exceeded.");
    char buffer[kReceiveChunk];
    size_t got = ReceiveSome(buffer, sizeof buffer);
    input_.append(buffer, got);
  }
}

void TcpClient::Write(std::string_view data) {
  if (!socket_.Valid() || interrupted_) throw NetError(NetErrorKind::Other, "The connection was closed.");
  while (!data.empty()) {
    if (ssl_) {
      ERR_clear_error();
      size_t written = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &written) == 1) {
        data.remove_prefix(written);
        continue;
      }
      int error = SSL_get_error(ssl_, 0);
      if (error == SSL_ERROR_WANT_WRITE || (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
        throw NetError::TimedOut("write");
      // A SYSCALL error with no errno is reported as EPIPE.
      if (error == SSL_ERROR_SYSCALL) throw NetError::FromErrno(errno ? errno : EPIPE, "write");
      throw NetError(NetErrorKind::Other, "TLS write failed: " + OpenSslErrors());
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of SIGPIPE; send may
    // take only part, so the loop advances by what it took.
    ssize_t sent = ::send(socket_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw NetError::TimedOut("write");
      throw NetError::FromErrno(errno, "write");
    }
    data.remove_prefix(static_cast<size_t>(sent));
  }
}

void TcpClient::StartTls(const TlsClientOptions& options) {
  if (!socket_.Valid()) throw NetError(NetErrorKind::Other, "The connection was closed.");
  // What the server sent before the switch is not part of the encrypted stream.
  input_.clear();
  ERR_clear_error();
  // context_ and ssl_ belong to the object and Close frees them, also when a later step here
  // throws.
  context_ = SSL_CTX_new(TLS_client_method());
  if (!context_) throw TlsClientError("TLS is not available: " + OpenSslErrors());
  // TLS 1.0 and 1.1 are refused.
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  if (options.verifyPeer) {
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    // Trusted roots come from caFile when one is given, otherwise from the system's default
    // locations.
    int loaded = options.caFile.empty() ? SSL_CTX_set_default_verify_paths(context_)
                                        : SSL_CTX_load_verify_locations(context_, options.caFile.c_str(), nullptr);
    if (loaded != 1) throw TlsClientError("The trusted certificates could not be loaded from " +
                                          (options.caFile.empty() ? std::string("the system") : options.caFile) +
                                          ": " + OpenSslErrors());
  }
  ssl_ = SSL_new(context_);
  if (!ssl_) throw TlsClientError("TLS is not available: " + OpenSslErrors());
  SSL_set_fd(ssl_, socket_.Get());
  // An IP literal is not sent as SNI; the certificate's IP entries are checked against it instead.
  // A DNS name is sent as SNI and, when verifying, is matched against the certificate.
  if (IsAddressLiteral(options.hostName)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), options.hostName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, options.hostName.c_str());
    if (options.verifyPeer) SSL_set1_host(ssl_, options.hostName.c_str());
  }
  if (SSL_connect(ssl_) != 1) {
    // A refused certificate gives the verification reason; otherwise the reason is OpenSSL's
    // queued errors, then errno, then a plain ending message.
    long verify = SSL_get_verify_result(ssl_);
    std::string reason = verify != X509_V_OK ? "certificate of " + options.hostName + " refused: " +
                                                   X509_verify_cert_error_string(verify)
                                             : OpenSslErrors();
    if (reason.empty()) reason = errno ? std::string(std::strerror(errno)) : "the connection ended";
    throw TlsClientError("TLS handshake failed: " + reason);
  }
}

std::string TcpClient::TlsDescription() const {
  if (!ssl_) return "";
  return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_);
}

void TcpClient::Interrupt() {
  // Set before the shutdown, so a call that wakes up or comes later fails on the interrupted_
  // check.
  interrupted_ = true;
  // Under the lock Close takes: the descriptor cannot be closed, and its number given to another
  // file, between reading it and shutting it down.
  std::lock_guard lock(fdMutex_);
  int fd = fd_.load();
  // Unlike close, shutdown leaves the descriptor number owned and wakes a thread blocked in recv
  // or send on it.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void TcpClient::Close() {
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (context_) {
    SSL_CTX_free(context_);
    context_ = nullptr;
  }
  {
    std::lock_guard lock(fdMutex_);
    // fd_ is cleared under the same lock before the descriptor closes, so Interrupt never shuts
    // down a reused number.
    fd_ = -1;
    socket_ = UniqueFd();
  }
  input_.clear();
}

std::string TcpClient::LocalIP() const { return SocketAddress::LocalOf(socket_.Get()).IP(); }

}  // namespace quorvel::platform
