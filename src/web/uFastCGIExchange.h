#pragma once
// One request on a connection to a FastCGI worker, all on the calling thread with one poll over
// the worker's socket (and the client, while a streamed request body is awaited): the request's
// opening records, then the body as STDIN records as fast as the worker takes them; STDOUT into
// the response stream as it comes, STDERR kept (bounded) for the log, until END_REQUEST. The
// worker may answer before it has read the whole body: both directions move in the same loop,
// so nothing can deadlock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "web/uCGIAnswerSink.h"
#include "web/uFastCGIRecords.h"

namespace quorvel {

namespace platform {
class NetTransport;
}
class TCGIInputFeed;
class TCGIResponseStream;

class TFastCGIExchange {
 public:
  using TClock = std::chrono::steady_clock;

  static constexpr size_t kReadBlockBytes = 64 * 1024;
  // Read per turn before the request body and the client get their turn.
  static constexpr size_t kMaxOutputPerTurn = 256 * 1024;

  enum class TOutcome {
    Ended,           // END_REQUEST came
    TimedOut,
    HeaderTooLarge,
    HeaderRefused,   // the stream's HeaderError() says why
    WorkerLost,      // the connection ended or failed before END_REQUEST (WorkerError() says how)
    ProtocolError,   // the worker broke the protocol (Decoder().Error() says how)
  };

  // requestHead: BEGIN_REQUEST and the Params stream (FastCGIRequestHead). deadline: nullopt
  // waits without limit; time spent writing to the client or waiting for more of its body does
  // not count.
  TFastCGIExchange(platform::NetTransport& worker, std::string requestHead, TCGIInputFeed& input,
                   TCGIResponseStream& stream, std::optional<TClock::time_point> deadline);
  TFastCGIExchange(const TFastCGIExchange&) = delete;
  TFastCGIExchange& operator=(const TFastCGIExchange&) = delete;

  // Throws platform::NetError when the response cannot be written or the request body ends early
  // (the client has gone), EHTTPRequestError when a streamed body stalls. The worker's own
  // failures are outcomes, never exceptions.
  TOutcome Run();

  // The worker has answered with any byte: a failure now is no longer worth a second try.
  bool AnswerStarted() const { return decoder_.AnythingReceived(); }
  // Some of the request body was taken from its source (for a streamed body: from the client).
  bool BodyTaken() const { return bodyTaken_; }
  // The worker's end of the connection was gone before it had the whole request head: it cannot
  // have begun the request.
  bool RequestWriteFailed() const { return writeFailed_ && written_ < headBytes_; }
  // The connection can carry the next request: the request went out whole, the worker ended it
  // properly and sent nothing after the end.
  bool ConnectionReusable() const;
  const TFastCGIResponseDecoder& Decoder() const { return decoder_; }
  const std::string& WorkerError() const { return workerError_; }
  const std::string& ErrorOutput() const { return sink_.ErrorOutput(); }
  bool ErrorOutputTruncated() const { return sink_.ErrorOutputTruncated(); }

 private:
  // Moves the next piece of the body into the outgoing buffer; true while the client owes more.
  bool PrepareOutput();
  void WriteOutput();
  void ReadAnswer();
  void LoseWorker(const std::string& how);

  platform::NetTransport& worker_;
  TCGIInputFeed& input_;
  TCGIResponseStream& stream_;
  TCGIAnswerSink sink_;
  TFastCGIResponseDecoder decoder_;
  std::string out_;
  size_t outSent_ = 0;
  size_t headBytes_ = 0;
  uint64_t written_ = 0;
  bool stdinEnded_ = false;
  bool bodyTaken_ = false;
  bool writeFailed_ = false;
  bool bytesAfterEnd_ = false;
  bool workerGone_ = false;
  std::string workerError_;
};

}  // namespace quorvel
