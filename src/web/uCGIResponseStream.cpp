/*
 * Turns a CGI program's output into an HTTP response through a state machine kept in state_.
 * Append collects bytes until the header block is complete, parses it into response_, then holds
 * the body in held_. Flush, which the caller runs after reads and at FlushDue, switches a held
 * body to streaming once kStreamDelay has passed since the header. Finish then sends a short body
 * whole with its Content-Length, or closes a stream. The connection and response info belong to
 * the caller and are updated as the header goes out.
 */
#include "web/uCGIResponseStream.h"

#include <cstdio>

#include "platform/TcpConnection.h"
#include "web/uCGIOutputParser.h"
#include "web/uHTTPResponseWriter.h"
#include "web/uQuorvelHTTPRequestInfo.h"
#include "web/uQuorvelHTTPResponseInfo.h"

namespace quorvel {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
// A zero-size chunk followed by the empty trailer line ends a chunked body.
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// RFC 9110 6.4.1: these answers never carry a body.
bool StatusHasBody(int responseNo) { return responseNo >= 200 && responseNo != 204 && responseNo != 304; }

void AppendChunk(std::string& out, std::string_view data) {
  if (data.empty()) return;  // an empty chunk would end the body
  char size[24];
  // The chunk size is written in hex: a 300-byte chunk starts with "12c\r\n".
  std::snprintf(size, sizeof size, "%zx", data.size());
  out.append(size).append(kLineEnd).append(data).append(kLineEnd);
}

}  // namespace

bool ClientAcceptsChunked(std::string_view version) {
  constexpr std::string_view kPrefix = "HTTP/";
  if (!version.starts_with(kPrefix)) return false;
  version.remove_prefix(kPrefix.size());
  int major = 0;
  int minor = 0;
  // "1.1" gives 1 and 1, so chunked; "1.0" does not; "2" fills only major, and 2 > 1 accepts; a
  // version with no leading number returns false.
  if (std::sscanf(std::string(version).c_str(), "%d.%d", &major, &minor) < 1) return false;
  return major > 1 || (major == 1 && minor >= 1);
}

THTTPHeaderList StreamedResponseFields(const TQuorvelHTTPResponseInfo& response, bool chunked) {
  THTTPHeaderList fields = BuildResponseHeaders(response);
  // A streamed body's length is not known when the header is sent.
  fields.Remove("Content-Length");
  if (chunked) fields.Add("Transfer-Encoding", "chunked");
  return fields;
}

std::string FormatStreamedResponseHeader(const TQuorvelHTTPResponseInfo& response, bool chunked) {
  const THTTPHeaderList fields = StreamedResponseFields(response, chunked);
  std::string text = "HTTP/1.1 " + std::to_string(response.ResponseNo()) + " " +
                     SanitizeHeaderValue(response.ResponseText) + std::string(kLineEnd);
  for (const auto& [name, value] : fields.Fields()) text.append(name).append(": ").append(value).append(kLineEnd);
  text.append(kLineEnd);
  return text;
}

TCGIResponseStream::TCGIResponseStream(platform::TcpConnection& connection, TQuorvelHTTPResponseInfo& response,
                                       const TQuorvelHTTPRequestInfo& request)
    : connection_(connection), response_(response), chunked_(ClientAcceptsChunked(request.Version)) {}

void TCGIResponseStream::Append(std::string_view data, TClock::time_point now) {
  switch (state_) {
    case TState::ReadingHeader: {
      // The size before this data marks where the newly appended bytes begin, which the header
      // search is given.
      const size_t searched = header_.size();
      header_.append(data);
      const auto end = FindCGIHeaderEnd(header_, searched);
      if (!end) {
        if (header_.size() > kMaxHeaderBytes) {
          state_ = TState::HeaderTooLarge;
          // The buffer is released; every later Append returns at once in this state.
          header_.clear();
          header_.shrink_to_fit();
        }
        return;
      }
      const TCGIHeader header = ParseCGIHeader(std::string_view(header_).substr(0, end->HeaderLength));
      if (header.Error != TCGIHeaderError::None) {
        state_ = TState::HeaderRefused;
        headerError_ = header.Error;
        header_.clear();
        header_.shrink_to_fit();
        return;
      }
      ApplyCGIHeader(header, response_);
      state_ = TState::Holding;
      // Set before the remainder is appended, so FlushDue counts the delay from the moment the
      // header was complete.
      headerTime_ = now;
      // Bytes after the header block are already body: the recursive call appends them in the
      // Holding state.
      const std::string body = header_.substr(end->BodyStart);
      header_.clear();
      header_.shrink_to_fit();
      Append(body, now);
      return;
    }
    case TState::Holding:
      // Counted even when the body is dropped, so WriteWhole can give a HEAD answer the length a
      // GET would get.
      bodyBytes_ += static_cast<int64_t>(data.size());
      if (!BodyAllowed()) return;
      held_.append(data);
      // Past 256 KiB the header goes out with what is held, without waiting for the delay.
      if (held_.size() > kMaxHeldBodyBytes) StartStreaming();
      return;
    case TState::Streaming:
      bodyBytes_ += static_cast<int64_t>(data.size());
      if (!BodyAllowed()) return;
      held_.append(data);
      // Outside this case, held_ is sent only when Flush is called.
      if (held_.size() > kMaxHeldBodyBytes) Flush(now);
      return;
    case TState::Finished:
    case TState::HeaderTooLarge:
    case TState::HeaderRefused:
      return;
  }
}

std::optional<TCGIResponseStream::TClock::time_point> TCGIResponseStream::FlushDue() const {
  if (state_ == TState::Holding && BodyAllowed()) return headerTime_ + kStreamDelay;
  return std::nullopt;
}

void TCGIResponseStream::Flush(TClock::time_point now) {
  // Switching to streaming only after the delay lets short programs get a Content-Length answer.
  if (state_ == TState::Holding && BodyAllowed() && now >= headerTime_ + kStreamDelay) {
    StartStreaming();
    return;
  }
  if (state_ != TState::Streaming || held_.empty()) return;
  WriteChunk(held_);
  held_.clear();
}

bool TCGIResponseStream::Finish() {
  switch (state_) {
    case TState::ReadingHeader:
    case TState::HeaderTooLarge:
    case TState::HeaderRefused:
      return false;
    case TState::Holding:
      // The body is still held, so its whole length is known.
      WriteWhole();
      return true;
    case TState::Streaming: {
      std::string tail;
      if (chunked_) {
        // When held_ is empty, AppendChunk adds nothing and only the last chunk goes out.
        AppendChunk(tail, held_);
        tail.append(kLastChunk);
      } else {
        tail = held_;
      }
      held_.clear();
      state_ = TState::Finished;
      if (!response_.HeadOnly && !tail.empty()) connection_.Write(tail);
      return true;
    }
    case TState::Finished:
      return true;
  }
  return true;
}

void TCGIResponseStream::Abandon() {
  // In the other states nothing has been written yet, so the caller can still answer on its own.
  if (state_ != TState::Streaming) return;
  held_.clear();
  // Closing the connection is how the client can tell that the body was cut short.
  response_.RequireClose();
  state_ = TState::Finished;
}

bool TCGIResponseStream::BodyAllowed() const { return !response_.HeadOnly && StatusHasBody(response_.ResponseNo()); }

void TCGIResponseStream::WriteWhole() {
  state_ = TState::Finished;
  // A HEAD answer announces the length a GET would get.
  response_.ContentLength = response_.HeadOnly ? bodyBytes_ : static_cast<int64_t>(held_.size());
  connection_.OpenWriteBuffer();
  response_.WriteHeader();
  if (BodyAllowed()) connection_.Write(held_);
  connection_.CloseWriteBuffer();
  held_.clear();
}

void TCGIResponseStream::StartStreaming() {
  state_ = TState::Streaming;
  // Without chunking, the only way to mark the end of the body is to close the connection.
  if (!chunked_) response_.RequireClose();
  std::string text = FormatStreamedResponseHeader(response_, chunked_);
  response_.RawHeaders = StreamedResponseFields(response_, chunked_);
  // Records that the header is already on the connection.
  response_.HeaderHasBeenWritten = true;
  if (chunked_) {
    AppendChunk(text, held_);
  } else {
    text.append(held_);
  }
  held_.clear();
  // The header and the first part of the body go out in one write.
  connection_.Write(text);
}

void TCGIResponseStream::WriteChunk(std::string_view data) {
  if (chunked_) {
    std::string chunk;
    chunk.reserve(data.size() + 16);
    AppendChunk(chunk, data);
    connection_.Write(chunk);
  } else {
    connection_.Write(data);
  }
}

}  // namespace quorvel
