/*
 * Wraps an accepted TCP connection as the request parser's input and enforces the request
 * time-outs. BeginHead sets a deadline, and before each read that could wait PrepareWait shortens
 * the connection's read time-out to the time left. BeginBody starts the rate clock, which both the
 * blocking ReadSome and the polling TryReadSome check by counting bytes. EndHead, EndBody and the
 * destructor all restore the read time-out captured at construction, where a negative value means
 * unlimited.
 */
#include "web/uHTTPConnectionInput.h"

#include <poll.h>

#include <algorithm>

#include "platform/CoarseClock.h"
#include "platform/TcpConnection.h"

namespace quorvel {
namespace {

// How often a body that waits on its client checks the client's time-outs.
constexpr std::chrono::milliseconds kBodyPaceCheckInterval{1000};

}  // namespace

THTTPConnectionInput::THTTPConnectionInput(platform::TcpConnection& connection, const THTTPLimits& limits)
    : connection_(connection), limits_(limits), savedReadTimeout_(connection.ReadTimeout()) {}

THTTPConnectionInput::~THTTPConnectionInput() { connection_.SetReadTimeout(savedReadTimeout_); }

void THTTPConnectionInput::BeginHead() { headDeadline_ = platform::CoarseSteadyNow() + limits_.RequestHeadTimeout; }

void THTTPConnectionInput::EndHead() {
  headDeadline_.reset();
  connection_.SetReadTimeout(savedReadTimeout_);
}

void THTTPConnectionInput::BeginBody() {
  bodyStart_ = Clock::now();
  lastBodyByte_ = *bodyStart_;
  bodyBytes_ = 0;
}

void THTTPConnectionInput::EndBody() {
  bodyStart_.reset();
  connection_.SetReadTimeout(savedReadTimeout_);
}

void THTTPConnectionInput::PrepareWait() {
  // Buffered bytes are read without waiting, so there is no deadline to enforce.
  if (connection_.HasBufferedInput()) return;
  const Clock::time_point now = Clock::now();
  if (headDeadline_) {
    // Rounded up, so 0.3 ms left becomes 1 ms and does not count as expired. With 2500 ms left and
    // a saved time-out of 1000 ms, the wait is set to 1000 ms; with an unlimited one, to 2500 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*headDeadline_ - now);
    if (left.count() <= 0) throw EHTTPRequestError(THTTPRequestError::RequestTimeout, "request head not received in time");
    const bool unlimited = savedReadTimeout_ < std::chrono::milliseconds::zero();
    connection_.SetReadTimeout(unlimited ? left : std::min(left, savedReadTimeout_));
    return;
  }
  if (bodyStart_) CheckBodyPace(now);
}

void THTTPConnectionInput::CheckBodyPace(Clock::time_point now) const {
  if (!bodyStart_) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *bodyStart_);
  // Checked only after the grace period. With MinBodyBytesPerSecond 1000 and 10000 ms elapsed, at
  // least 10000 bytes are needed, so 9000 bytes throws. Multiplying by 1000 avoids dividing.
  if (elapsed > limits_.BodyGracePeriod &&
      bodyBytes_ * 1000 < static_cast<uint64_t>(elapsed.count()) * limits_.MinBodyBytesPerSecond)
    throw EHTTPRequestError(THTTPRequestError::RequestTimeout, "request body arrives too slowly");
}

// Never waits. It fails on a pause longer than the saved time-out or on a slow average rate,
// reports End when the peer closed, and otherwise returns Wait with a retry time.
TBodyRead THTTPConnectionInput::TryReadSome(char* buffer, size_t maxCount, TBodyWait& wait) {
  const Clock::time_point now = Clock::now();
  if (!connection_.HasBufferedInput()) {
    const bool limited = savedReadTimeout_ >= std::chrono::milliseconds::zero();
    if (limited && now - lastBodyByte_ > savedReadTimeout_)
      throw EHTTPRequestError(THTTPRequestError::RequestTimeout, "request body not received in time");
    CheckBodyPace(now);
    const platform::IoStatus status = connection_.PollInput();
    if (status == platform::IoStatus::PeerClosed) return {TBodyReadStatus::End, 0};
    if (status != platform::IoStatus::Done) {
      Clock::time_point retry = now + kBodyPaceCheckInterval;
      // The retry comes at most one pace interval later, or just after the pause limit runs out,
      // so that the next call's check throws.
      if (limited) retry = std::min(retry, lastBodyByte_ + savedReadTimeout_ + std::chrono::milliseconds(1));
      // The connection may need to write before it can read, so the poll waits for that event
      // instead.
      const short events = status == platform::IoStatus::WantWrite ? POLLOUT : POLLIN;
      wait = TBodyWait{connection_.Handle(), events, retry};
      return {TBodyReadStatus::Wait, 0};
    }
  }
  const size_t got = connection_.ReadSome(buffer, maxCount);
  bodyBytes_ += got;
  lastBodyByte_ = now;
  return {TBodyReadStatus::Data, got};
}

void THTTPConnectionInput::ReadLineInto(std::string& line, size_t maxLength, THTTPRequestError tooLong) {
  // Taken from the connection's buffer up to the LF only: what follows the line stays there for
  // the body and for a pipelined next request, and each wait can be held to the deadline.
  line.clear();
  for (;;) {
    PrepareWait();
    const std::string_view data = connection_.PeekInput();
    // An empty peek after the wait is taken to mean the peer closed the connection.
    if (data.empty()) throw platform::NetError::PeerClosed();
    const size_t lineFeed = data.find('\n');
    const size_t take = lineFeed == std::string_view::npos ? data.size() : lineFeed;
    // One extra byte is allowed for a CR that is removed afterwards. With maxLength 8,
    // "12345678\r" (9 bytes) passes here and ends as 8 bytes; "123456789" also passes here but
    // fails the check after the CR removal.
    if (line.size() + take > maxLength + 1) throw LineTooLongError(tooLong);
    line.append(data.substr(0, take));
    connection_.SkipInput(lineFeed == std::string_view::npos ? take : take + 1);
    if (lineFeed != std::string_view::npos) break;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > maxLength) throw LineTooLongError(tooLong);
}

// A graceful close returns 0 to mark the end of the body. lastBodyByte_ is not updated here,
// because blocking reads rely on the connection's own time-out.
size_t THTTPConnectionInput::ReadSome(char* buffer, size_t maxCount) {
  PrepareWait();
  size_t got = 0;
  try {
    got = connection_.ReadSome(buffer, maxCount);
  } catch (const platform::NetError& error) {
    if (error.kind == platform::NetErrorKind::ClosedGracefully) return 0;
    throw;
  }
  bodyBytes_ += got;
  return got;
}

}  // namespace quorvel
