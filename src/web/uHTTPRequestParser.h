#pragma once
// Reading one HTTP/1.x request: request line, header fields, body (with Content-Length, chunked,
// or until the client closes) and the fields derived from them. The reader works on THTTPInput,
// so it is the same code whether the bytes come from a socket or from a test's string.
//
// Errors are EHTTPRequestError with a typed cause, the status that answers it and a reason for
// the log. Three causes are answered with the bare line "HTTP ERROR" as this server always has
// (a request line it cannot split, one that is too long, an authorization scheme other than
// Basic); the others get a short response of their status. Errors of the input itself (the peer
// closed, a time-out) are platform::NetError.
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "web/uHTTPLimits.h"
#include "web/uHTTPRequestBody.h"
#include "web/uQuorvelHTTPRequestInfo.h"

namespace quorvel {

enum class THTTPRequestError {
  MalformedRequestLine,               // "HTTP ERROR"
  RequestLineTooLong,                 // "HTTP ERROR"
  UnsupportedAuthorization,           // "HTTP ERROR"
  MalformedHeaderLine,                // 400
  HeaderFieldsTooLarge,               // 431
  TooManyHeaderFields,                // 431
  InvalidContentLength,               // 400
  DuplicateContentLength,             // 400
  ContentLengthWithTransferEncoding,  // 400
  UnsupportedTransferEncoding,        // 501
  InvalidChunkedBody,                 // 400
  BodyTooLarge,                       // 413
  RequestTimeout,                     // 408
  InvalidHost,                        // 400: missing, repeated or not host[:port] (RFC 9112 3.2)
};

class EHTTPRequestError : public std::runtime_error {
 public:
  EHTTPRequestError(THTTPRequestError error, const std::string& reason);

  THTTPRequestError Error() const { return error_; }
  int Status() const;
  // Answered with the line "HTTP ERROR" and a disconnect, not with a response.
  bool AnswersWithErrorLine() const;

 private:
  THTTPRequestError error_;
};

// The error for a line longer than its limit, with the reason the log shows for that cause.
EHTTPRequestError LineTooLongError(THTTPRequestError error);

// Where request bytes come from.
class THTTPInput {
 public:
  virtual ~THTTPInput() = default;
  // Bytes up to LF, without the LF and a CR just before it, replacing what line held (its room is
  // reused: a request reads many lines). A line longer than maxLength throws
  // EHTTPRequestError(tooLong); the end of input throws platform::NetError (ClosedGracefully).
  virtual void ReadLineInto(std::string& line, size_t maxLength, THTTPRequestError tooLong) = 0;
  std::string ReadLine(size_t maxLength, THTTPRequestError tooLong) {
    std::string line;
    ReadLineInto(line, maxLength, tooLong);
    return line;
  }
  // Waits for at least one byte and returns up to maxCount; 0 once the peer has closed.
  virtual size_t ReadSome(char* buffer, size_t maxCount) = 0;
  // The same without waiting: Data, End once the peer has closed, or Wait with where to wait in
  // wait. An input that has no descriptor to wait on simply reads.
  virtual TBodyRead TryReadSome(char* buffer, size_t maxCount, TBodyWait& wait);
  // Phases of a request, where an input keeps its time-outs.
  virtual void BeginHead() {}
  virtual void EndHead() {}
  virtual void BeginBody() {}
  virtual void EndBody() {}
};

// Request bytes held in memory (tests, fuzzing, replay).
class TStringHTTPInput final : public THTTPInput {
 public:
  explicit TStringHTTPInput(std::string_view data) : data_(data) {}
  void ReadLineInto(std::string& line, size_t maxLength, THTTPRequestError tooLong) override;
  size_t ReadSome(char* buffer, size_t maxCount) override;
  bool AtEnd() const { return position_ >= data_.size(); }
  std::string_view Rest() const { return data_.substr(position_); }

 private:
  std::string_view data_;
  size_t position_ = 0;
};

enum class TRequestReadResult {
  Request,       // a GET, POST or HEAD request, read whole
  OtherCommand,  // another method: only the request line was read (Command, Target, Version set)
};

struct TRequestReadOptions {
  THTTPLimits Limits;
  // Sends the interim "100 Continue" answer; called before the body of a request that expects it.
  std::function<void()> SendContinue;
  // Bodies beyond Limits.MaxInMemoryBodyBytes are not held in memory: a Content-Length body is
  // left on the input for whoever serves the request (the input must outlive the request), a
  // body of unknown length is spooled to a file in SpoolFolder. Off: every body is read whole.
  bool StreamLargeBodies = false;
  std::string SpoolFolder;
};

TRequestReadResult ReadRequest(THTTPInput& input, const TRequestReadOptions& options, TQuorvelHTTPRequestInfo& request);

// The pieces, for tests and for callers that hold a request line already.
// Splits "GET /x HTTP/1.1" at its first and last blank; no blank throws MalformedRequestLine.
void ParseRequestLine(std::string_view line, TQuorvelHTTPRequestInfo& request);
bool IsServedCommand(std::string_view command);
// Fills Document and QueryParams; an absolute-form target ("http://host/path") gives its path.
void ParseTarget(TQuorvelHTTPRequestInfo& request);
// RFC 9112 3.2: an HTTP/1.1 request carries exactly one Host field, not empty; no request carries
// two or an invalid one (InvalidHost). Host := the authority of an absolute-form target (RFC 9112
// 3.2.2, which replaces the Host field as well), else the Host field, else "" (HTTP/1.0).
void DecideHost(TQuorvelHTTPRequestInfo& request);
// uri-host [":" port] (RFC 3986 3.2.2): a host name of letters, digits and "-._~" (an IPv4
// address is one), or an IPv6 literal in brackets; the port, when its ":" is there, a number from
// 1 to 65535 of at most 5 digits.
bool IsValidHostField(std::string_view value);
// Authorization "Basic <base64 user:password>"; another scheme throws UnsupportedAuthorization.
void ParseAuthorization(TQuorvelHTTPRequestInfo& request);
// UnparsedParams and Params from the body and the query string.
void DecodeParams(TQuorvelHTTPRequestInfo& request);

}  // namespace quorvel
