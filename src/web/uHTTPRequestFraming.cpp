#include "web/uHTTPRequestFraming.h"

#include <algorithm>

#include "platform/Strings.h"
#include "web/uHTTPHeaderList.h"

namespace quorvel {
namespace {

// As the parser reads them: a length below 2^63, a chunk size of at most 15 hex digits.
constexpr size_t kMaxContentLengthDigits = 18;
constexpr size_t kMaxChunkSizeDigits = 15;

std::string_view TrimSpaceAndTab(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view WithoutCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool ParseDecimal(std::string_view digits, uint64_t& value) {
  if (digits.empty() || digits.size() > kMaxContentLengthDigits) return false;
  value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

bool ParseChunkSize(std::string_view line, uint64_t& value) {
  const std::string_view digits = TrimSpaceAndTab(line.substr(0, line.find(';')));
  if (digits.empty() || digits.size() > kMaxChunkSizeDigits) return false;
  value = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return true;
}

}  // namespace

bool THTTPRequestFraming::Scan(std::string_view buffered, Clock::time_point now) {
  received_ = buffered.size();
  if (!started_) {
    started_ = true;
    headStart_ = now;
  }
  if (stage_ == TStage::Head) {
    if (!ScanHead(buffered)) return false;
    bodyStart_ = now;
  }
  switch (stage_) {
    case TStage::Complete:
      return true;
    case TStage::LengthBody:
      return buffered.size() >= bodyEnd_ && Finish();
    case TStage::UntilClose:
      // Held in memory up to its limit; a larger one the parser spools as it reads.
      return buffered.size() - bodyOffset_ > HeldBodyLimit() && Finish();
    default:
      return ScanChunks(buffered);
  }
}

THTTPRequestFraming::Clock::time_point THTTPRequestFraming::Deadline() const {
  if (stage_ == TStage::Head) return headStart_ + limits_->RequestHeadTimeout;
  if (limits_->MinBodyBytesPerSecond == 0) return Clock::time_point::max();
  // The parser's rule: once the grace period is over, the average rate must hold.
  const uint64_t bodyBytes = received_ > bodyOffset_ ? received_ - bodyOffset_ : 0;
  const std::chrono::milliseconds paced(bodyBytes * 1000 / limits_->MinBodyBytesPerSecond);
  return bodyStart_ + std::max<Clock::duration>(limits_->BodyGracePeriod, paced);
}

uint64_t THTTPRequestFraming::HeldBodyLimit() const {
  return std::min<uint64_t>(limits_->MaxInMemoryBodyBytes, limits_->MaxBodyBytes);
}

bool THTTPRequestFraming::ScanHead(std::string_view buffered) {
  for (;;) {
    const size_t lineFeed = buffered.find('\n', searched_);
    if (lineFeed == std::string_view::npos) {
      searched_ = buffered.size();
      // A line already longer than the parser takes is refused at once: no need to wait for it.
      const size_t partial = buffered.size() - lineStart_;
      const bool tooLong = requestLineSeen_ ? headerBytes_ + partial > limits_->MaxHeaderBytes
                                            : partial > limits_->MaxRequestLineBytes + 1;
      return tooLong && Finish();
    }
    const std::string_view line = WithoutCarriageReturn(buffered.substr(lineStart_, lineFeed - lineStart_));
    lineStart_ = searched_ = lineFeed + 1;
    if (!TakeHeadLine(line, lineFeed + 1)) return true;
  }
}

bool THTTPRequestFraming::TakeHeadLine(std::string_view line, size_t lineEnd) {
  if (!requestLineSeen_) {
    // RFC 9112 2.2: the parser skips a few empty lines before the request line.
    if (line.empty() && emptyLinesSkipped_ < limits_->MaxLeadingEmptyLines) {
      ++emptyLinesSkipped_;
      return true;
    }
    requestLineSeen_ = true;
    const size_t blank = line.find(' ');
    const std::string_view method = line.substr(0, blank);
    // Another method is answered after its request line alone; a line the parser cannot split
    // or that is too long is refused at once.
    if (blank == std::string_view::npos || line.size() > limits_->MaxRequestLineBytes ||
        (method != "GET" && method != "POST" && method != "HEAD")) {
      Finish();
      return false;
    }
    isPost_ = method == "POST";
    isHttp10_ = SameText(line.substr(line.rfind(' ') + 1), "HTTP/1.0");
    return true;
  }
  if (line.empty()) {
    BeginBody(lineEnd);
    return false;
  }
  headerBytes_ += line.size() + 2;
  if (headerBytes_ > limits_->MaxHeaderBytes || ++headerLines_ > limits_->MaxHeaderCount) {
    Finish();
    return false;
  }
  NoteHeaderField(line);
  return true;
}

void THTTPRequestFraming::NoteHeaderField(std::string_view line) {
  if (line.front() == ' ' || line.front() == '\t') {
    // A continued value of a framing field: the parser judges the joined value.
    if (lastFieldFrames_) framingInDoubt_ = true;
    return;
  }
  lastFieldFrames_ = false;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimSpaceAndTab(line.substr(colon + 1));
  if (SameText(name, "Content-Length")) {
    lastFieldFrames_ = true;
    ++contentLengths_;
    if (!ParseDecimal(value, contentLength_)) framingInDoubt_ = true;
  } else if (SameText(name, "Transfer-Encoding")) {
    lastFieldFrames_ = true;
    ++transferEncodings_;
    chunked_ = SameText(value, "chunked");
  } else if (SameText(name, "Expect")) {
    lastFieldFrames_ = true;
    if (HeaderHasToken(value, "100-continue")) expectsContinue_ = true;
  }
}

void THTTPRequestFraming::BeginBody(size_t bodyStart) {
  bodyOffset_ = bodyStart;
  cursor_ = bodyStart;
  if (isHttp10_) expectsContinue_ = false;
  const bool oneChunkedCoding = transferEncodings_ == 1 && chunked_ && contentLengths_ == 0;
  if (framingInDoubt_ || contentLengths_ > 1 || (transferEncodings_ > 0 && !oneChunkedCoding)) {
    Finish();
  } else if (oneChunkedCoding) {
    stage_ = TStage::ChunkSizeLine;
  } else if (contentLengths_ == 1) {
    // A body beyond the memory limit is streamed to its program, one beyond the body limit refused.
    if (contentLength_ == 0 || contentLength_ > HeldBodyLimit()) {
      Finish();
    } else {
      stage_ = TStage::LengthBody;
      bodyEnd_ = bodyStart + contentLength_;
    }
  } else if (isPost_) {
    stage_ = TStage::UntilClose;
  } else {
    Finish();
  }
}

// RFC 9112 7.1: size line, data, CR LF, ..., a zero size, trailer fields, an empty line.
bool THTTPRequestFraming::ScanChunks(std::string_view buffered) {
  for (;;) {
    switch (stage_) {
      case TStage::ChunkSizeLine:
      case TStage::Trailer: {
        const size_t lineFeed = buffered.find('\n', cursor_);
        if (lineFeed == std::string_view::npos)
          return buffered.size() - cursor_ > limits_->MaxChunkLineBytes + 1 && Finish();
        const std::string_view line = WithoutCarriageReturn(buffered.substr(cursor_, lineFeed - cursor_));
        cursor_ = lineFeed + 1;
        if (line.size() > limits_->MaxChunkLineBytes) return Finish();
        if (stage_ == TStage::Trailer) {
          if (line.empty() || ++trailerLines_ > limits_->MaxHeaderCount) return Finish();
          break;
        }
        uint64_t size = 0;
        if (!ParseChunkSize(line, size)) return Finish();
        if (size == 0) {
          stage_ = TStage::Trailer;
          break;
        }
        // Beyond the memory limit the parser spools the body as it reads (or refuses it).
        if (size > HeldBodyLimit() - decoded_) return Finish();
        decoded_ += size;
        chunkLeft_ = size;
        stage_ = TStage::ChunkData;
        break;
      }
      case TStage::ChunkData: {
        const uint64_t dataEnd = cursor_ + chunkLeft_;
        if (buffered.size() <= dataEnd) return false;
        const size_t end = static_cast<size_t>(dataEnd);
        if (buffered[end] == '\n') {
          cursor_ = end + 1;
        } else if (buffered[end] == '\r') {
          if (buffered.size() < end + 2) return false;
          if (buffered[end + 1] != '\n') return Finish();
          cursor_ = end + 2;
        } else {
          return Finish();
        }
        stage_ = TStage::ChunkSizeLine;
        break;
      }
      default:
        return stage_ == TStage::Complete;
    }
  }
}

}  // namespace quorvel
