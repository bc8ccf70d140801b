/*
 * Runs one FastCGI request over an open worker connection in a single-threaded poll loop. The
 * constructor seeds the outgoing buffer with the request head. Each turn of Run moves body pieces
 * into STDIN records (PrepareOutput) and writes what the socket takes (WriteOutput). It then polls
 * the worker, and the client while the body is awaited, and feeds the worker's bytes to the
 * decoder (ReadAnswer), whose output goes to the sink, flushed every turn. Flags set on the way
 * decide the outcome and whether the connection may be kept.
 */
#include "web/uFastCGIExchange.h"

#include <algorithm>

#include "platform/NetTransport.h"
#include "platform/PollWait.h"
#include "web/uCGIInputFeed.h"
#include "web/uCGIResponseStream.h"

namespace quorvel {
namespace {

using fastcgi::TRecordType;

// Room in the outgoing buffer before more of the body is taken into it.
constexpr size_t kOutgoingLowWater = 16 * 1024;

}  // namespace

// headBytes_ is taken before any body is appended, so RequestWriteFailed can tell from written_
// whether the whole head reached the worker; the decoder's STDOUT goes to the sink for the client,
// its STDERR is only kept.
TFastCGIExchange::TFastCGIExchange(platform::NetTransport& worker, std::string requestHead, TCGIInputFeed& input,
                                   TCGIResponseStream& stream, std::optional<TClock::time_point> deadline)
    : worker_(worker),
      input_(input),
      stream_(stream),
      sink_(stream, deadline),
      decoder_([this](std::string_view data) { sink_.Deliver(data); },
               [this](std::string_view data) { sink_.KeepErrorOutput(data); }),
      out_(std::move(requestHead)),
      headBytes_(out_.size()) {}

bool TFastCGIExchange::ConnectionReusable() const {
  // Reusable only when every condition holds: END_REQUEST with RequestComplete, the empty STDIN
  // record queued and the whole buffer written, no failed write, nothing after the end, and the
  // connection not lost.
  return decoder_.Ended() && decoder_.ProtocolStatus() == fastcgi::TProtocolStatus::RequestComplete &&
         stdinEnded_ && outSent_ == out_.size() && !writeFailed_ && !bytesAfterEnd_ && !workerGone_;
}

TFastCGIExchange::TOutcome TFastCGIExchange::Run() {
  enum { kWorker, kClient };
  for (;;) {
    // The checks run in this order each turn, so a header problem wins over a decoder error, and
    // an END_REQUEST that came wins over a lost worker or a passed deadline.
    if (stream_.State() == TCGIResponseStream::TState::HeaderTooLarge) return TOutcome::HeaderTooLarge;
    if (stream_.State() == TCGIResponseStream::TState::HeaderRefused) return TOutcome::HeaderRefused;
    if (decoder_.Error() != TFastCGIDecodeError::None) return TOutcome::ProtocolError;
    if (decoder_.Ended()) return TOutcome::Ended;
    if (workerGone_) return TOutcome::WorkerLost;
    if (sink_.DeadlinePassed()) return TOutcome::TimedOut;

    // What can go to the worker goes at once (its socket is writable far more often than not),
    // until the socket is full or the body has nothing more ready.
    bool waitingForClient = false;
    // Repeats while each write empties the buffer, so several body records can go out in one turn;
    // it stops once PrepareOutput adds nothing or the socket takes no more.
    for (;;) {
      waitingForClient = PrepareOutput();
      if (outSent_ == out_.size() || writeFailed_) break;
      WriteOutput();
      if (outSent_ < out_.size()) break;
    }
    const bool wantWrite = outSent_ < out_.size() && !writeFailed_;
    // The client is polled only when the body needs more from it; otherwise its entry keeps the
    // TBodyWait defaults.
    const TBodyWait client = waitingForClient ? input_.ClientWait() : TBodyWait{};

    pollfd watches[2] = {
        {worker_.Handle(), static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
        {client.Handle, client.Events, 0},
    };
    const TClock::time_point pollStart = TClock::now();
    platform::WaitForDescriptors(watches, 2, EarliestMoment(sink_.WakeAt(), client.RetryAt));
    // Time spent polling while the client owes body moves the deadline out, since waiting for the
    // body does not count against the worker.
    if (waitingForClient) sink_.ExtendDeadline(TClock::now() - pollStart);
    // HUP and ERR also lead to a read, so a closed or failed worker is seen through Read.
    if ((watches[kWorker].revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadAnswer();
    sink_.Flush();
  }
}

bool TFastCGIExchange::PrepareOutput() {
  // Nothing is added after the STDIN end or while more than kOutgoingLowWater bytes are unsent: 20
  // KiB pending skips this, 10 KiB lets one more record in.
  if (stdinEnded_ || out_.size() - outSent_ > kOutgoingLowWater) return false;
  // Drops the sent prefix so the buffer does not keep growing with data already written.
  if (outSent_ > 0) {
    out_.erase(0, outSent_);
    outSent_ = 0;
  }
  const std::string_view ready = input_.Ready();
  if (!ready.empty()) {
    // One record per call, at most kStreamPieceBytes of body; Run's loop calls again for the rest.
    const size_t piece = std::min(ready.size(), fastcgi::kStreamPieceBytes);
    AppendFastCGIRecord(out_, TRecordType::Stdin, fastcgi::kRequestId, ready.substr(0, piece));
    input_.Consume(piece);
    bodyTaken_ = true;
    return false;
  }
  if (input_.Finished()) {
    // The empty STDIN record tells the worker the body is complete; stdinEnded_ keeps it from
    // being queued twice.
    AppendFastCGIStreamEnd(out_, TRecordType::Stdin, fastcgi::kRequestId);
    stdinEnded_ = true;
    return false;
  }
  return input_.WaitingForClient();
}

void TFastCGIExchange::WriteOutput() {
  try {
    while (outSent_ < out_.size()) {
      const platform::IoResult result = worker_.Write(out_.data() + outSent_, out_.size() - outSent_, false);
      // Any status other than Done means the socket takes no more now; the rest waits for POLLOUT.
      if (result.status != platform::IoStatus::Done) return;
      outSent_ += result.bytes;
      // written_ counts the head too and is never reset by the erase in PrepareOutput, unlike
      // outSent_.
      written_ += result.bytes;
    }
  } catch (const platform::NetError& error) {
    // The worker stopped reading: what it answered before may still be waiting to be read.
    writeFailed_ = true;
    workerError_ = error.what();
  }
}

void TFastCGIExchange::ReadAnswer() {
  char block[kReadBlockBytes];
  size_t taken = 0;
  // Capped per turn, e.g. four 64 KiB blocks of 256 KiB, so the body and the client get their turn
  // even when the worker sends fast.
  while (taken < kMaxOutputPerTurn && !decoder_.Ended() && decoder_.Error() == TFastCGIDecodeError::None) {
    platform::IoResult result{platform::IoStatus::WantRead, 0};
    try {
      result = worker_.Read(block, sizeof block);
    } catch (const platform::NetError& error) {
      LoseWorker(error.what());
      return;
    }
    if (result.status == platform::IoStatus::PeerClosed) {
      LoseWorker("the worker closed the connection");
      return;
    }
    if (result.status != platform::IoStatus::Done) return;
    taken += result.bytes;
    const std::string_view data(block, result.bytes);
    const size_t used = decoder_.Feed(data);
    // Bytes the decoder did not take after END_REQUEST make the connection not reusable.
    if (decoder_.Ended() && used < data.size()) bytesAfterEnd_ = true;
  }
}

void TFastCGIExchange::LoseWorker(const std::string& how) {
  workerGone_ = true;
  // Only the first cause is kept, so a write error from WriteOutput is not replaced by the read
  // failure that follows it.
  if (workerError_.empty()) workerError_ = how;
}

}  // namespace quorvel
