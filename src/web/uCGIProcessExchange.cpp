#include "web/uCGIProcessExchange.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/PollWait.h"
#include "web/uCGIInputFeed.h"
#include "web/uCGIResponseStream.h"

namespace quorvel {
namespace {

constexpr size_t kInputBlockBytes = 64 * 1024;

// A program that stops reading its input makes our next write raise SIGPIPE. Blocked on this
// thread for the exchange, and a SIGPIPE raised meanwhile is taken back, so the write only fails
// with EPIPE whatever the process-wide disposition is.
class TScopedSigpipeBlock {
 public:
  TScopedSigpipeBlock() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previousMask_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~TScopedSigpipeBlock() {
    if (!alreadyPending_) {
      const timespec noWait{0, 0};
      while (sigtimedwait(&sigpipe_, nullptr, &noWait) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
  }
  TScopedSigpipeBlock(const TScopedSigpipeBlock&) = delete;
  TScopedSigpipeBlock& operator=(const TScopedSigpipeBlock&) = delete;

 private:
  sigset_t sigpipe_;
  sigset_t previousMask_;
  bool alreadyPending_ = false;
};

void SetNonBlocking(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Bytes waiting in a pipe.
size_t PendingBytes(int fd) {
  int count = 0;
  if (::ioctl(fd, FIONREAD, &count) != 0 || count < 0) return 0;
  return static_cast<size_t>(count);
}

}  // namespace

TCGIProcessExchange::TCGIProcessExchange(platform::ChildProcess& child, TCGIInputFeed& input,
                                         TCGIResponseStream& stream, std::optional<TClock::time_point> deadline)
    : child_(child), input_(input), stream_(stream), sink_(stream, deadline) {}

TCGIProcessExchange::TOutcome TCGIProcessExchange::Run() {
  TScopedSigpipeBlock sigpipeBlocked;
  SetNonBlocking(child_.Input().Get());
  SetNonBlocking(child_.Output().Get());
  SetNonBlocking(child_.Error().Get());

  enum { kOutput, kError, kInput, kExit, kClient };
  for (;;) {
    if (stream_.State() == TCGIResponseStream::TState::HeaderTooLarge) return TOutcome::HeaderTooLarge;
    if (stream_.State() == TCGIResponseStream::TState::HeaderRefused) return TOutcome::HeaderRefused;
    if (!child_.Output().Valid()) return TOutcome::OutputEnded;
    if (sink_.DeadlinePassed()) return TOutcome::TimedOut;

    // The program's input: write when something is ready, else wait on the client for more.
    bool inputReady = false;
    bool waitingForClient = false;
    if (child_.Input().Valid()) {
      inputReady = !input_.Ready().empty();
      if (!inputReady && input_.Finished()) child_.Input().Reset();
      waitingForClient = !inputReady && input_.WaitingForClient();
    }
    const TBodyWait client = waitingForClient ? input_.ClientWait() : TBodyWait{};

    pollfd watches[5] = {
        {child_.Output().Get(), POLLIN, 0},
        {child_.Error().Get(), POLLIN, 0},
        {inputReady ? child_.Input().Get() : -1, POLLOUT, 0},
        {childExited_ ? -1 : child_.PidFd(), POLLIN, 0},
        {client.Handle, client.Events, 0},
    };
    const TClock::time_point pollStart = TClock::now();
    platform::WaitForDescriptors(watches, 5, EarliestMoment(sink_.WakeAt(), client.RetryAt));
    if (waitingForClient) sink_.ExtendDeadline(TClock::now() - pollStart);
    if (watches[kInput].revents != 0) FeedInput();
    if (watches[kError].revents != 0) ReadErrorOutput(kReadBlockBytes);
    if (watches[kOutput].revents != 0) ReadOutput();
    if (watches[kExit].revents != 0) {
      childExited_ = true;
      TakeOutputLeftByExitedChild();
    }
    sink_.Flush();
  }
}

void TCGIProcessExchange::FeedInput() {
  platform::UniqueFd& in = child_.Input();
  while (in.Valid()) {
    const std::string_view ready = input_.Ready();
    if (ready.empty()) {
      // All sent: the program sees the end of its input. Otherwise the client owes more.
      if (input_.Finished()) in.Reset();
      return;
    }
    const ssize_t written = ::write(in.Get(), ready.data(), std::min(kInputBlockBytes, ready.size()));
    if (written > 0) {
      input_.Consume(static_cast<size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // EPIPE: the program does not read (any more) what it was sent, which it is free to do.
    in.Reset();
    return;
  }
}

void TCGIProcessExchange::ReadOutput() {
  platform::UniqueFd& out = child_.Output();
  char block[kReadBlockBytes];
  size_t taken = 0;
  while (out.Valid() && taken < kMaxOutputPerTurn) {
    const ssize_t got = ::read(out.Get(), block, sizeof block);
    if (got > 0) {
      taken += static_cast<size_t>(got);
      sink_.Deliver(std::string_view(block, static_cast<size_t>(got)));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    out.Reset();  // end of output, or a pipe that cannot be read
  }
}

void TCGIProcessExchange::TakeOutputLeftByExitedChild() {
  // Everything the program wrote before it ended is in the pipe now; what arrives later comes
  // from processes it left behind and is not part of its answer.
  platform::UniqueFd& out = child_.Output();
  if (out.Valid()) {
    size_t left = PendingBytes(out.Get());
    char block[kReadBlockBytes];
    while (left > 0) {
      const ssize_t got = ::read(out.Get(), block, std::min(left, sizeof block));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      left -= static_cast<size_t>(got);
      sink_.Deliver(std::string_view(block, static_cast<size_t>(got)));
    }
    out.Reset();
  }
  CollectRemainingErrorOutput();
}

void TCGIProcessExchange::CollectRemainingErrorOutput() {
  platform::UniqueFd& err = child_.Error();
  if (!err.Valid()) return;
  ReadErrorOutput(PendingBytes(err.Get()));
  err.Reset();
}

void TCGIProcessExchange::ReadErrorOutput(size_t limit) {
  platform::UniqueFd& err = child_.Error();
  char block[kReadBlockBytes];
  size_t taken = 0;
  while (err.Valid() && taken < limit) {
    const ssize_t got = ::read(err.Get(), block, std::min(limit - taken, sizeof block));
    if (got > 0) {
      taken += static_cast<size_t>(got);
      sink_.KeepErrorOutput(std::string_view(block, static_cast<size_t>(got)));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    err.Reset();
  }
}

}  // namespace quorvel
