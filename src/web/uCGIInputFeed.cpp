/*
 * Feeds a CGI program's standard input from a request: an in-memory body is served from one view,
 * while a streamed body is pulled through a bounded buffer by Refill, then followed by the query
 * tail. Callers alternate Ready, to see the next bytes, and Consume, to drop those written;
 * Finished reports when both are used up.
 */
#include "web/uCGIInputFeed.h"

#include "web/uQuorvelHTTPRequestInfo.h"

namespace quorvel {

TCGIInputFeed::TCGIInputFeed(const TQuorvelHTTPRequestInfo& request, TContent content) {
  const bool withQuery = content == TContent::BodyAndQuery;
  if (request.BodySource == nullptr) {
    memory_ = withQuery ? request.UnparsedParams : request.FormParams;
    return;
  }
  body_ = request.BodySource.get();
  // Body "a=1" with query "b=2" gives "a=1&b=2"; memory_ views the member tail_, which lives as
  // long as the feed.
  if (withQuery && body_->Size() > 0 && !request.QueryParams.empty()) tail_ = "&" + request.QueryParams;
  memory_ = tail_;
  buffer_ = std::make_unique<char[]>(kBufferBytes);
}

std::string_view TCGIInputFeed::Ready() {
  waitingForClient_ = false;
  if (body_ != nullptr && bufferStart_ >= bufferEnd_ && !body_->Finished()) Refill();
  if (bufferStart_ < bufferEnd_) return std::string_view(buffer_.get() + bufferStart_, bufferEnd_ - bufferStart_);
  // The tail waits until the body is finished, so it never lands inside the body.
  if (body_ != nullptr && !body_->Finished()) return {};
  return memory_.substr(memoryGiven_);
}

void TCGIInputFeed::Consume(size_t count) {
  // Consume must match the view Ready last returned: the buffer whenever it still holds bytes.
  if (bufferStart_ < bufferEnd_) {
    bufferStart_ += count;
    return;
  }
  memoryGiven_ += count;
}

bool TCGIInputFeed::Finished() const {
  const bool bodyDone = body_ == nullptr || (body_->Finished() && bufferStart_ >= bufferEnd_);
  return bodyDone && memoryGiven_ >= memory_.size();
}

TBodyWait TCGIInputFeed::ClientWait() const { return body_ != nullptr ? body_->WaitFor() : TBodyWait{}; }

void TCGIInputFeed::Refill() {
  waitingForClient_ = false;
  bufferStart_ = 0;
  bufferEnd_ = 0;
  while (bufferEnd_ < kBufferBytes && !body_->Finished()) {
    const TBodyRead read = body_->ReadAvailable(buffer_.get() + bufferEnd_, kBufferBytes - bufferEnd_);
    if (read.Status != TBodyReadStatus::Data) {
      // Only an empty buffer means waiting; bytes already gathered are served first.
      waitingForClient_ = read.Status == TBodyReadStatus::Wait && bufferEnd_ == 0;
      break;
    }
    bufferEnd_ += read.Count;
  }
}

}  // namespace quorvel
