/*
 * Provides the server-side TLS layer on OpenSSL. It builds one context that holds the certificate
 * chain and key, and for each accepted socket it makes a TlsTransport in accept state over a
 * custom socket BIO that sends with MSG_NOSIGNAL. LoadCertificate reads both files whole, parses
 * them as PEM or else DER, checks that the key matches the certificate, and only then installs
 * them together with the intermediates. Reads and writes map OpenSSL's want-read, want-write and
 * close results to IoStatus values and throw NetError for other failures. Such a failure sets
 * failed_, so Shutdown skips close_notify. MakeTlsTransportFactory returns a closure that holds
 * the shared context, so each transport keeps it alive.
 */
#include "platform/TlsTransport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace quorvel::platform {
namespace {

// Identifies this server's sessions in the session cache.
constexpr unsigned char kSessionIdContext[] = "quorvel-https";

// Takes the most recent queued error and then empties the queue, so the next operation starts from
// a clean queue. The message is truncated to fit the 256-byte buffer.
std::string LastTlsError() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// The whole file is read before its size is checked. A file over the limit is reported as too
// large, and a zero-length file as empty.
std::string ReadCredentialFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TlsLoadError(std::string("the ") + what + " file " + path + " cannot be opened: " + std::strerror(errno));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (content.size() > TlsServerContext::kMaxCredentialFileSize)
    throw TlsLoadError(std::string("the ") + what + " file " + path + " is too large");
  if (content.empty()) throw TlsLoadError(std::string("the ") + what + " file " + path + " is empty");
  return content;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The memory BIO reads the string in place, so content must outlive it. Both callers pass text
// from ReadCredentialFile, which is at most 1 MiB, so the size fits in an int.
BioPtr MemoryBio(const std::string& content) {
  return BioPtr(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
}

// OpenSSL calls this for an encrypted PEM key. It copies at most size bytes with no terminator and
// returns the count; for example, "secret" with a 1024-byte buffer copies 6 bytes and returns 6. A
// return of 0 means no password.
int PasswordCallback(char* buffer, int size, int, void* userData) {
  const auto* password = static_cast<const std::string*>(userData);
  if (!password || size <= 0) return 0;
  const int length = static_cast<int>(std::min<size_t>(password->size(), static_cast<size_t>(size)));
  std::memcpy(buffer, password->data(), static_cast<size_t>(length));
  return length;
}

using CertificatePtr = std::unique_ptr<X509, X509Free>;

// The server certificate first, then the intermediates that lead to a root the client knows.
// PEM holds the whole chain in order; DER holds one certificate.
std::vector<CertificatePtr> ParseCertificateChain(const std::string& content) {
  std::vector<CertificatePtr> chain;
  auto bio = MemoryBio(content);
  // Reads successive PEM certificates until the first read fails, so a file yields the leaf
  // followed by its intermediates, in file order.
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
    chain.emplace_back(certificate);
  if (!chain.empty()) {
    ERR_clear_error();  // the read that found no further certificate
    return chain;
  }
  // DER is tried only when no PEM certificate was found, and it yields at most one certificate.
  const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
  if (X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(content.size()))) chain.emplace_back(certificate);
  return chain;
}

std::unique_ptr<EVP_PKEY, KeyFree> ParseKey(const std::string& content, const std::string& password) {
  auto bio = MemoryBio(content);
  EVP_PKEY* key =
      PEM_read_bio_PrivateKey(bio.get(), nullptr, PasswordCallback, const_cast<std::string*>(&password));
  // A DER key is tried only when PEM parsing fails. d2i_AutoPrivateKey works out the key type
  // itself, and the password is not used on this path. The result is null when both attempts fail.
  if (!key) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    key = d2i_AutoPrivateKey(nullptr, &bytes, static_cast<long>(content.size()));
  }
  return std::unique_ptr<EVP_PKEY, KeyFree>(key);
}

// The socket BIO of the library writes with write(), which raises SIGPIPE on a gone peer; this one
// sends with MSG_NOSIGNAL so the process survives whatever its signal disposition is.
int NoSignalWrite(BIO* bio, const char* data, int size) {
  // Retry flags are cleared before each send so that a retry state from an earlier call is not
  // reported again. MSG_DONTWAIT keeps the send non-blocking whatever flags the socket carries.
  BIO_clear_retry_flags(bio);
  const ssize_t sent = ::send(BIO_get_fd(bio, nullptr), data, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Marking the BIO for retry makes OpenSSL report SSL_ERROR_WANT_WRITE instead of a failure,
  // which Failure turns into IoStatus::WantWrite.
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

const BIO_METHOD* NoSignalSocketMethod() {
  // The function-local static builds the method once. Only write is replaced; read, puts, ctrl,
  // create and destroy are borrowed from the library's socket BIO, so BIO_set_fd and BIO_get_fd
  // keep working.
  static BIO_METHOD* method = [] {
    BIO_METHOD* created = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                       "socket without SIGPIPE");
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_meth_set_write(created, NoSignalWrite);
    BIO_meth_set_read(created, BIO_meth_get_read(socket));
    BIO_meth_set_puts(created, BIO_meth_get_puts(socket));
    BIO_meth_set_ctrl(created, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(created, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(created, BIO_meth_get_destroy(socket));
    return created;
  }();
  return method;
}

class TlsTransport final : public NetTransport {
 public:
  // Members are initialised in declaration order, so context_ has already been moved in when
  // SSL_new reads it through context_->Get().
  TlsTransport(std::shared_ptr<TlsServerContext> context, UniqueFd socket)
      : context_(std::move(context)), socket_(std::move(socket)), ssl_(SSL_new(context_->Get())) {
    if (!ssl_) throw NetError(NetErrorKind::Other, "TLS session: " + LastTlsError());
    BIO* bio = BIO_new(NoSignalSocketMethod());
    if (!bio) {
      // The constructor is about to throw, so the destructor will not run and ssl_ has to be freed
      // here; context_ and socket_ are released by their own destructors.
      SSL_free(ssl_);
      throw NetError(NetErrorKind::Other, "TLS session: " + LastTlsError());
    }
    // BIO_NOCLOSE leaves the descriptor to socket_, which closes it. Passing the same BIO for both
    // directions lets SSL_free release it once.
    BIO_set_fd(bio, socket_.Get(), BIO_NOCLOSE);
    SSL_set_bio(ssl_, bio, bio);
    // In accept state the handshake is driven by the first SSL_read_ex or SSL_write_ex calls.
    SSL_set_accept_state(ssl_);
  }
  ~TlsTransport() override { SSL_free(ssl_); }
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  int Handle() const override { return socket_.Get(); }

  IoResult Read(void* buffer, size_t size) override {
    // Clearing the error queue and errno before the call makes SSL_get_error and the saved errno
    // in Failure describe this call only.
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    if (SSL_read_ex(ssl_, buffer, size, &got) == 1) return {IoStatus::Done, got};
    return Failure("read");
  }

  IoResult Write(const void* data, size_t size, bool) override {
    ERR_clear_error();
    errno = 0;
    size_t sent = 0;
    // With partial writes enabled, sent may be smaller than size, and the caller sends the rest
    // later.
    if (SSL_write_ex(ssl_, data, size, &sent) == 1) return {IoStatus::Done, sent};
    IoResult result = Failure("write");
    // A write after the peer's close_notify is raised as EPIPE, the same error a write on a closed
    // plain socket produces.
    if (result.status == IoStatus::PeerClosed) throw NetError::FromErrno(EPIPE, "SSL_write");
    return result;
  }

  // Read-ahead may also hold whole records not yet decoded; they count, since the socket will not
  // signal them either.
  size_t Pending() const override {
    const int decoded = SSL_pending(ssl_);
    if (decoded > 0) return static_cast<size_t>(decoded);
    // SSL_has_pending gives no byte count, so 1 stands for "there is something to read".
    return SSL_has_pending(ssl_) == 1 ? 1 : 0;
  }
  bool Established() const override { return SSL_is_init_finished(ssl_) == 1; }

  void Shutdown() override {
    // close_notify only after a finished handshake; a failed one has nothing to close.
    if (SSL_is_init_finished(ssl_) && !failed_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    ::shutdown(socket_.Get(), SHUT_WR);
  }

  // sendfile would put file bytes on the socket without encrypting them, so callers are told to
  // use Write instead.
  bool CanSendFile() const override { return false; }
  IoResult SendFile(int, off_t, size_t) override {
    throw NetError(NetErrorKind::Other, "sendfile cannot be used on a TLS connection.");
  }

 private:
  IoResult Failure(const char* operation) {
    // errno is saved before SSL_get_error or the error-queue checks can change it.
    const int savedErrno = errno;
    switch (SSL_get_error(ssl_, 0)) {
      case SSL_ERROR_WANT_READ:
        return {IoStatus::WantRead, 0};
      case SSL_ERROR_WANT_WRITE:
        return {IoStatus::WantWrite, 0};
      case SSL_ERROR_ZERO_RETURN:
        return {IoStatus::PeerClosed, 0};
      case SSL_ERROR_SYSCALL:
        failed_ = true;
        // A syscall error with an empty queue and errno 0 is an end of stream without
        // close_notify, which is treated as a normal close. An errno is raised as a socket error.
        // Anything else falls through to the library's message below.
        if (ERR_peek_error() == 0 && savedErrno == 0) return {IoStatus::PeerClosed, 0};
        if (savedErrno != 0) throw NetError::FromErrno(savedErrno, std::string("SSL_") + operation);
        break;
      // Protocol errors and any other code mark the session as failed, so Shutdown will not try to
      // send close_notify.
      default:
        failed_ = true;
        break;
    }
    throw NetError(NetErrorKind::Other, std::string("TLS ") + operation + " failed: " + LastTlsError());
  }

  // Holding the context keeps its SSL_CTX alive for as long as ssl_ refers to it, and it is
  // declared first so that it is initialised before ssl_.
  std::shared_ptr<TlsServerContext> context_;
  UniqueFd socket_;
  SSL* ssl_;
  bool failed_ = false;
};

}  // namespace

TlsServerContext::TlsServerContext() {
  context_ = SSL_CTX_new(TLS_server_method());
  if (!context_) throw std::runtime_error("TLS context: " + LastTlsError());
  // Only the minimum version is set; the maximum is left at the library's default.
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  // Where SSL_OP_IGNORE_UNEXPECTED_EOF exists, an end of stream without close_notify is reported
  // as SSL_ERROR_ZERO_RETURN. Without it, the errno-0 case in Failure covers the same event.
  SSL_CTX_set_options(context_, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
                                    | SSL_OP_IGNORE_UNEXPECTED_EOF
#endif
  );
  // Writes may end part way (the connection calls again with the rest, maybe from a moved buffer).
  SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                 SSL_MODE_RELEASE_BUFFERS);
  // A record is read with one system call instead of two (its header, then its body).
  SSL_CTX_set_read_ahead(context_, 1);
  // The id context below is 13 bytes: sizeof counts the terminating NUL of "quorvel-https", which
  // is left out.
  SSL_CTX_set_session_cache_mode(context_, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_session_id_context(context_, kSessionIdContext, sizeof(kSessionIdContext) - 1);
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(context_); }

void TlsServerContext::LoadCertificate(const std::string& certFile, const std::string& keyFile,
                                       const std::string& password) {
  // Errors left over from earlier calls are cleared so that LastTlsError reports what went wrong
  // in this load.
  ERR_clear_error();
  const std::string certText = ReadCredentialFile(certFile, "certificate");
  const std::string keyText = ReadCredentialFile(keyFile, "key");
  // Both files are parsed and checked against each other before the first call that changes
  // context_.
  const auto chain = ParseCertificateChain(certText);
  if (chain.empty())
    throw TlsLoadError("the certificate file " + certFile + " holds no PEM or DER certificate: " + LastTlsError());
  auto key = ParseKey(keyText, password);
  if (!key)
    throw TlsLoadError("the key file " + keyFile +
                       " holds no PEM or DER private key, or its password is wrong: " + LastTlsError());
  X509* certificate = chain.front().get();
  // Compares the key with the public key of the leaf, which is the first certificate in the file.
  if (X509_check_private_key(certificate, key.get()) != 1)
    throw TlsLoadError("the key in " + keyFile + " does not belong to the certificate in " + certFile);
  // Clearing the chain drops intermediates left by an earlier load before the new ones are added.
  if (SSL_CTX_use_certificate(context_, certificate) != 1 || SSL_CTX_use_PrivateKey(context_, key.get()) != 1 ||
      SSL_CTX_clear_chain_certs(context_) != 1)
    throw TlsLoadError("the certificate in " + certFile + " cannot be used: " + LastTlsError());
  // Index 0 is the leaf certificate. SSL_CTX_add1_chain_cert takes its own reference, so the chain
  // vector may free its certificates when the function returns.
  for (size_t i = 1; i < chain.size(); ++i)
    if (SSL_CTX_add1_chain_cert(context_, chain[i].get()) != 1)
      throw TlsLoadError("the intermediate certificate " + std::to_string(i) + " in " + certFile +
                         " cannot be used: " + LastTlsError());
  // Set only after every step above has succeeded.
  hasCertificate_ = true;
}

TransportFactory MakeTlsTransportFactory(std::shared_ptr<TlsServerContext> context) {
  // The closure copies the shared pointer, and each transport copies it again, so the context
  // lasts until the factory and every transport are gone.
  return [context](UniqueFd socket) -> std::unique_ptr<NetTransport> {
    return std::make_unique<TlsTransport>(context, std::move(socket));
  };
}

}  // namespace quorvel::platform
