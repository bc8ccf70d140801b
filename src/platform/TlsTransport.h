#pragma once
// The TLS server layer under a connection: one shared server context (certificate, key, session
// cache, protocol limits) and a NetTransport per accepted socket that speaks TLS over it.
//
// The handshake runs inside the first reads, non-blocking like every other read, so a client that
// connects and stalls is parked (it never pins a worker) and ended at the server's handshake
// time-out; the transport reports itself established once the handshake is done. Only TLS 1.2 and 1.3 are offered, with the library's
// default cipher suites; renegotiation is refused. A peer that closes without close_notify counts
// as a closed connection. Plain HTTP sent to the port fails the handshake and ends the connection.
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/NetTransport.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace quorvel::platform {

// A certificate or key that could not be loaded; what() names the file and the reason.
class TlsLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TlsServerContext {
 public:
  // Certificate and key files larger than this are refused as not being one.
  static constexpr size_t kMaxCredentialFileSize = 1 << 20;

  TlsServerContext();
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  // The certificate in PEM or DER form, a PEM file optionally followed by its intermediate
  // certificates (all are sent to clients); the key as PEM (encrypted ones are opened with password)
  // or DER (PKCS#1, PKCS#8, EC). Throws TlsLoadError when a file is missing or unreadable, a form
  // is not recognised, or the key does not belong to the certificate; the previous pair stays.
  // Call before the server is activated.
  void LoadCertificate(const std::string& certFile, const std::string& keyFile, const std::string& password);
  bool HasCertificate() const { return hasCertificate_; }

  SSL_CTX* Get() const { return context_; }

 private:
  SSL_CTX* context_ = nullptr;
  bool hasCertificate_ = false;
};

// A factory for TcpServer::MakeTransport; the context lives as long as any transport using it.
TransportFactory MakeTlsTransportFactory(std::shared_ptr<TlsServerContext> context);

}  // namespace quorvel::platform
