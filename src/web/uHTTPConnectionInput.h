#pragma once
// Request bytes from an accepted connection, with the request time-outs: the whole request head
// must arrive within RequestHeadTimeout, and a body must keep an average rate once its grace
// period is over. Both answer 408; a body read without waiting also fails when the client pauses
// longer than the read time-out. The connection's own read time-out is restored afterwards.
#include <chrono>
#include <optional>

#include "web/uHTTPLimits.h"
#include "web/uHTTPRequestParser.h"

namespace quorvel {

namespace platform {
class TcpConnection;
}

class THTTPConnectionInput final : public THTTPInput {
 public:
  THTTPConnectionInput(platform::TcpConnection& connection, const THTTPLimits& limits);
  ~THTTPConnectionInput() override;
  THTTPConnectionInput(const THTTPConnectionInput&) = delete;
  THTTPConnectionInput& operator=(const THTTPConnectionInput&) = delete;

  void ReadLineInto(std::string& line, size_t maxLength, THTTPRequestError tooLong) override;
  size_t ReadSome(char* buffer, size_t maxCount) override;
  TBodyRead TryReadSome(char* buffer, size_t maxCount, TBodyWait& wait) override;
  void BeginHead() override;
  void EndHead() override;
  void BeginBody() override;
  void EndBody() override;

 private:
  using Clock = std::chrono::steady_clock;

  // Before a read that may wait: shortens the wait to what the deadline leaves, or fails.
  void PrepareWait();
  // A body read without waiting: the client may pause no longer than the read time-out, and the
  // average rate holds as for blocking reads.
  void CheckBodyPace(Clock::time_point now) const;

  platform::TcpConnection& connection_;
  const THTTPLimits& limits_;
  std::chrono::milliseconds savedReadTimeout_;
  std::optional<Clock::time_point> headDeadline_;
  std::optional<Clock::time_point> bodyStart_;
  uint64_t bodyBytes_ = 0;
  Clock::time_point lastBodyByte_{};
};

}  // namespace quorvel
