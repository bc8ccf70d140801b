#pragma once
// Moves the bytes between a running CGI program and its response, all on the calling thread with
// one poll over the pipes (and the client, while a streamed request body is awaited): the request
// body goes to the program's standard input as fast as it takes it, its standard output goes to the response stream as it comes, its standard error is
// kept (bounded) for the log. Nothing can deadlock: a program that never reads its input or writes
// more than a pipe holds is served by the same loop.
//
// The output ends at the end of the program's standard output, or when the program itself has
// ended: then only what it left in the pipe is taken. A process it started in the background may
// keep the pipe open, but cannot hold the response (RFC 3875 leaves the program's children to it).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "web/uCGIAnswerSink.h"

namespace quorvel {

namespace platform {
class ChildProcess;
}
class TCGIInputFeed;
class TCGIResponseStream;

class TCGIProcessExchange {
 public:
  using TClock = std::chrono::steady_clock;

  static constexpr size_t kReadBlockBytes = 64 * 1024;
  // Read from the output per turn before the other pipes get their turn.
  static constexpr size_t kMaxOutputPerTurn = 256 * 1024;

  enum class TOutcome {
    OutputEnded,
    TimedOut,
    HeaderTooLarge,
    HeaderRefused,  // the stream's HeaderError() says why
  };

  // deadline: nullopt waits without limit; time spent writing the response to the client, or
  // waiting for the client to send more of a streamed request body, does not count. child must
  // have been started with all three standard streams as pipes.
  TCGIProcessExchange(platform::ChildProcess& child, TCGIInputFeed& input, TCGIResponseStream& stream,
                      std::optional<TClock::time_point> deadline);
  TCGIProcessExchange(const TCGIProcessExchange&) = delete;
  TCGIProcessExchange& operator=(const TCGIProcessExchange&) = delete;

  // Throws platform::NetError when the response cannot be written or the request body ends early
  // (the client has gone), EHTTPRequestError when a streamed body stalls.
  TOutcome Run();

  // The program ended while Run watched it (it has not been reaped yet).
  bool ChildExited() const { return childExited_; }
  // Takes what the program left on its standard error without waiting.
  void CollectRemainingErrorOutput();
  const std::string& ErrorOutput() const { return sink_.ErrorOutput(); }
  bool ErrorOutputTruncated() const { return sink_.ErrorOutputTruncated(); }
  // The deadline after the time spent writing to the client was added.
  std::optional<TClock::time_point> Deadline() const { return sink_.Deadline(); }

 private:
  void FeedInput();
  void ReadOutput();
  void ReadErrorOutput(size_t limit);
  void TakeOutputLeftByExitedChild();

  platform::ChildProcess& child_;
  TCGIInputFeed& input_;
  TCGIResponseStream& stream_;
  TCGIAnswerSink sink_;
  bool childExited_ = false;
};

}  // namespace quorvel
