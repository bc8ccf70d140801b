#pragma once
// What a CGI program reads on its standard input: the request body followed by "&" and the query
// string when both exist (or the body alone, exactly CONTENT_LENGTH bytes, for a FastCGI worker,
// which would take anything more for the start of its next request). A body held in memory is fed as it stands; a large one comes from its
// source (the connection or a spool file) through a bounded buffer, read only as fast as the
// program takes it, so the server never holds more than the buffer of it.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "web/uHTTPRequestBody.h"

namespace quorvel {

class TQuorvelHTTPRequestInfo;

class TCGIInputFeed {
 public:
  static constexpr size_t kBufferBytes = 256 * 1024;

  enum class TContent { BodyAndQuery, BodyOnly };

  // The input for the request (the request must outlive the feed).
  explicit TCGIInputFeed(const TQuorvelHTTPRequestInfo& request, TContent content = TContent::BodyAndQuery);
  TCGIInputFeed(const TCGIInputFeed&) = delete;
  TCGIInputFeed& operator=(const TCGIInputFeed&) = delete;

  // The bytes ready for the program, refilled from the body without waiting. Throws what the
  // body source throws (the client closed early or stalled).
  std::string_view Ready();
  void Consume(size_t count);
  // Nothing is left to give.
  bool Finished() const;
  // Ready() came back empty because the client has not sent more yet: wait as this says.
  bool WaitingForClient() const { return waitingForClient_; }
  TBodyWait ClientWait() const;

 private:
  void Refill();

  std::string_view memory_;  // an in-memory body with its query, or the query tail of a large body
  size_t memoryGiven_ = 0;
  TRequestBodySource* body_ = nullptr;
  std::string tail_;
  std::unique_ptr<char[]> buffer_;
  size_t bufferStart_ = 0;
  size_t bufferEnd_ = 0;
  bool waitingForClient_ = false;
};

}  // namespace quorvel
