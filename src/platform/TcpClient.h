#pragma once
// An outgoing TCP connection with line-oriented blocking reads, every wait bounded by a time-out,
// and an optional switch to TLS on the open connection (STARTTLS) with the peer's certificate
// checked against the host name. One thread uses it; Interrupt() may come from another.
// Errors are NetError (SocketError with errno, ClosedGracefully, Timeout, Other) and TlsClientError.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/NetTransport.h"
#include "platform/UniqueFd.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace quorvel::platform {

class TlsClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TlsClientOptions {
  // The name the certificate must carry (a DNS name or an IP address literal).
  std::string hostName;
  // PEM file of trusted certificates; empty: the system's store.
  std::string caFile;
  // False only for opportunistic encryption, where any certificate is accepted.
  bool verifyPeer = true;
};

class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  void Connect(const std::string& address, int port, std::chrono::milliseconds timeout);
  // Longest wait of each later read or write.
  void SetTimeout(std::chrono::milliseconds timeout);
  // Bytes up to LF without the line end; a longer line than maxLength raises Other.
  std::string ReadLine(size_t maxLength);
  void Write(std::string_view data);
  void StartTls(const TlsClientOptions& options);
  bool Encrypted() const { return ssl_ != nullptr; }
  // The protocol and cipher agreed, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384".
  std::string TlsDescription() const;
  // From another thread: a blocked read or write fails at once.
  void Interrupt();
  void Close();
  std::string LocalIP() const;

 private:
  size_t ReceiveSome(char* buffer, size_t size);

  UniqueFd socket_;
  std::atomic<int> fd_{-1};
  std::mutex fdMutex_;  // Interrupt against Close and the connect that sets the descriptor
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string input_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace quorvel::platform
