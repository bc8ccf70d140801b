#pragma once
// Where a program's output goes while it runs, whether it talks through pipes (CGI) or records
// (FastCGI): its standard output into the response stream, its standard error kept (bounded) for
// the log, and its deadline, which the time spent on a slow client does not use up.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class TCGIResponseStream;

class TCGIAnswerSink {
 public:
  using TClock = std::chrono::steady_clock;

  static constexpr size_t kMaxErrorOutputBytes = 16 * 1024;

  // deadline: nullopt waits without limit.
  TCGIAnswerSink(TCGIResponseStream& stream, std::optional<TClock::time_point> deadline)
      : stream_(stream), deadline_(deadline) {}
  TCGIAnswerSink(const TCGIAnswerSink&) = delete;
  TCGIAnswerSink& operator=(const TCGIAnswerSink&) = delete;

  // Output for the response. Throws platform::NetError when the client has gone.
  void Deliver(std::string_view data);
  // After a batch of reads: lets the stream start or go on streaming.
  void Flush();
  // Time spent waiting for the client (or writing to it) is given back to the program.
  void ExtendDeadline(TClock::duration spent);
  bool DeadlinePassed() const { return deadline_ && TClock::now() >= *deadline_; }
  // The first moment something must happen without new input: the deadline or the stream's flush.
  std::optional<TClock::time_point> WakeAt() const;

  void KeepErrorOutput(std::string_view data);
  const std::string& ErrorOutput() const { return errorOutput_; }
  bool ErrorOutputTruncated() const { return errorTruncated_; }
  std::optional<TClock::time_point> Deadline() const { return deadline_; }
  TCGIResponseStream& Stream() { return stream_; }

 private:
  TCGIResponseStream& stream_;
  std::optional<TClock::time_point> deadline_;
  std::string errorOutput_;
  bool errorTruncated_ = false;
};

// The earlier of two moments, either of which may be missing.
std::optional<TCGIAnswerSink::TClock::time_point> EarliestMoment(std::optional<TCGIAnswerSink::TClock::time_point> a,
                                                                 std::optional<TCGIAnswerSink::TClock::time_point> b);

}  // namespace quorvel
