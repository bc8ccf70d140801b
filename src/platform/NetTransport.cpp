#include "platform/NetTransport.h"

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

namespace quorvel::platform {
namespace {

// sendfile has no MSG_NOSIGNAL: a peer that has gone raises SIGPIPE on the calling thread.
// Blocking it on this thread for the call, and taking back a SIGPIPE the call raised, keeps the
// process alive whatever the process-wide disposition is.
thread_local bool tSigpipeKeptBlocked = false;

class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    if (tSigpipeKeptBlocked) return;
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previousMask_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~ScopedSigpipeBlock() {
    if (raised_ && !alreadyPending_) {
      const timespec noWait{0, 0};
      while (sigtimedwait(&sigpipe_, nullptr, &noWait) == -1 && errno == EINTR) {
      }
    }
    if (!tSigpipeKeptBlocked) pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
  }
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

  void NoteBrokenPipe() { raised_ = true; }

 private:
  sigset_t sigpipe_;
  sigset_t previousMask_;
  bool alreadyPending_ = false;
  bool raised_ = false;
};

// At most this much per sendfile call: one call that fills the whole send buffer holds the
// socket's lock the while, so the receiving side cannot drain it meanwhile; smaller steps let
// both sides work at once (a large download is markedly faster).
constexpr size_t kMaxSendFileChunk = 128 * 1024;

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

NetError::NetError(NetErrorKind errorKind, const std::string& message, int errorCode)
    : std::runtime_error(message), kind(errorKind), code(errorCode) {}

NetError NetError::FromErrno(int errorCode, std::string_view operation) {
  std::string message = "Socket error " + std::to_string(errorCode) + " (" + std::string(operation) +
                        "): " + std::generic_category().message(errorCode) + ".";
  return NetError(NetErrorKind::SocketError, message, errorCode);
}

NetError NetError::PeerClosed() {
  return NetError(NetErrorKind::ClosedGracefully, "Connection closed gracefully.");
}

NetError NetError::TimedOut(std::string_view what) {
  return NetError(NetErrorKind::Timeout, std::string(what) + " timed out.");
}

bool NetError::IsConnectionReset() const {
  return kind == NetErrorKind::SocketError && code == ECONNRESET;
}

PlainSocketTransport::PlainSocketTransport(UniqueFd socket) : socket_(std::move(socket)) {}

IoResult PlainSocketTransport::Read(void* buffer, size_t size) {
  for (;;) {
    const ssize_t got = ::recv(socket_.Get(), buffer, size, MSG_DONTWAIT);
    if (got > 0) return {IoStatus::Done, static_cast<size_t>(got)};
    if (got == 0) return {IoStatus::PeerClosed, 0};
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) return {IoStatus::WantRead, 0};
    throw NetError::FromErrno(errno, "recv");
  }
}

IoResult PlainSocketTransport::Write(const void* data, size_t size, bool moreFollows) {
  const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (moreFollows ? MSG_MORE : 0);
  for (;;) {
    const ssize_t sent = ::send(socket_.Get(), data, size, flags);
    if (sent >= 0) return {IoStatus::Done, static_cast<size_t>(sent)};
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) return {IoStatus::WantWrite, 0};
    throw NetError::FromErrno(errno, "send");
  }
}

void PlainSocketTransport::Shutdown() { ::shutdown(socket_.Get(), SHUT_WR); }

IoResult PlainSocketTransport::SendFile(int fileFd, off_t offset, size_t count) {
  ScopedSigpipeBlock sigpipeBlock;
  const size_t chunk = count < kMaxSendFileChunk ? count : kMaxSendFileChunk;
  for (;;) {
    off_t position = offset;
    const ssize_t sent = ::sendfile(socket_.Get(), fileFd, &position, chunk);
    if (sent >= 0) return {IoStatus::Done, static_cast<size_t>(sent)};
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) return {IoStatus::WantWrite, 0};
    const int error = errno;
    if (error == EPIPE) sigpipeBlock.NoteBrokenPipe();
    throw NetError::FromErrno(error, "sendfile");
  }
}

void KeepSigpipeBlockedOnThisThread() {
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  tSigpipeKeptBlocked = pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr) == 0;
}

std::unique_ptr<NetTransport> MakePlainTransport(UniqueFd socket) {
  return std::make_unique<PlainSocketTransport>(std::move(socket));
}

}  // namespace quorvel::platform
