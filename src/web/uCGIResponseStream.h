#pragma once
// Turns a CGI program's output, as it arrives, into the HTTP response on the connection.
//
//  1. The header block is collected (at most kMaxHeaderBytes) and parsed; one that cannot make a
//     response (a 1xx status) is refused, and nothing is written.
//  2. The body is held back for a moment: when the program ends before kStreamDelay has passed
//     and within kMaxHeldBodyBytes, the response goes out whole with its Content-Length (and the
//     connection may carry another request).
//  3. Otherwise the body is streamed as the program writes it: chunked for HTTP/1.1 clients,
//     ended by closing the connection for older ones (RFC 9112 6.3). Memory stays bounded
//     whatever the program writes.
// Nothing is written before the header is complete, so until then the runner may still answer
// with an error page of its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/uCGIOutputParser.h"
#include "web/uHTTPHeaderList.h"

namespace quorvel {

namespace platform {
class TcpConnection;
}
class TQuorvelHTTPRequestInfo;
class TQuorvelHTTPResponseInfo;

class TCGIResponseStream {
 public:
  using TClock = std::chrono::steady_clock;

  static constexpr size_t kMaxHeaderBytes = 64 * 1024;
  static constexpr size_t kMaxHeldBodyBytes = 256 * 1024;
  static constexpr std::chrono::milliseconds kStreamDelay{20};

  enum class TState {
    ReadingHeader,
    Holding,    // header parsed, body held back
    Streaming,  // header written, body going out as it comes
    Finished,   // the response is complete on the connection
    HeaderTooLarge,
    HeaderRefused,  // HeaderError() says why
  };

  TCGIResponseStream(platform::TcpConnection& connection, TQuorvelHTTPResponseInfo& response,
                     const TQuorvelHTTPRequestInfo& request);

  // Output of the program. May write to the connection (throws platform::NetError when the
  // client has gone).
  void Append(std::string_view data, TClock::time_point now);
  // After a batch of reads: starts or continues streaming when the held body has waited long
  // enough or grown too large.
  void Flush(TClock::time_point now);
  // When Flush must run even if no more output comes; nullopt when nothing waits.
  std::optional<TClock::time_point> FlushDue() const;
  // The output ended. False when it never held a whole header (nothing has been written then).
  bool Finish();
  // The program was stopped in the middle: a streamed body stays incomplete (no final chunk) and
  // the connection closes, so the client can tell.
  void Abandon();

  TState State() const { return state_; }
  TCGIHeaderError HeaderError() const { return headerError_; }
  bool HeaderWritten() const { return state_ == TState::Streaming || state_ == TState::Finished; }
  // Body bytes written, or held.
  int64_t BodyBytes() const { return bodyBytes_; }

 private:
  void TakeHeader();
  void WriteWhole();
  void StartStreaming();
  void WriteChunk(std::string_view data);
  bool BodyAllowed() const;

  platform::TcpConnection& connection_;
  TQuorvelHTTPResponseInfo& response_;
  bool chunked_ = false;
  TState state_ = TState::ReadingHeader;
  TCGIHeaderError headerError_ = TCGIHeaderError::None;
  std::string header_;
  std::string held_;
  TClock::time_point headerTime_{};
  int64_t bodyBytes_ = 0;
};

// HTTP/1.1 and later understand chunked bodies (RFC 9112 7.1); HTTP/1.0 does not.
bool ClientAcceptsChunked(std::string_view version);
// The fields of a body whose length is not known: no Content-Length, and "Transfer-Encoding:
// chunked" when chunked.
THTTPHeaderList StreamedResponseFields(const TQuorvelHTTPResponseInfo& response, bool chunked);
// The status line and fields of a body whose length is not known: no Content-Length, and
// "Transfer-Encoding: chunked" when chunked.
std::string FormatStreamedResponseHeader(const TQuorvelHTTPResponseInfo& response, bool chunked);

}  // namespace quorvel
