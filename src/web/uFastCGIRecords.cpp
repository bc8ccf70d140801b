/*
 * Builds FastCGI records for a request and decodes a responder's answer. The Append functions
 * write headers with padding, name-value pairs and streams split into records of at most
 * kStreamPieceBytes; FastCGIRequestHead joins them into BEGIN_REQUEST plus a Params stream.
 * TFastCGIResponseDecoder is a state machine over header, content and padding. It takes input in
 * pieces of any size, passes STDOUT and STDERR on as they come, and stops at END_REQUEST or at the
 * first error.
 */
#include "web/uFastCGIRecords.h"

#include <algorithm>
#include <stdexcept>

namespace quorvel {
namespace {

using fastcgi::TRecordType;

constexpr uint16_t kManagementRequestId = 0;
constexpr size_t kEndRequestBodyBytes = 8;
constexpr size_t kBeginRequestBodyBytes = 8;
// Set in the top bit of a four-byte length.
constexpr uint32_t kLongLengthFlag = 0x80000000u;

// Padding that brings content to a multiple of kAlignment: with an alignment of 8, 13 bytes take 3
// and 16 take 0, the outer modulo turning a full block into none.
size_t PaddingFor(size_t contentBytes) { return (fastcgi::kAlignment - contentBytes % fastcgi::kAlignment) % fastcgi::kAlignment; }

// Request id and content length go big-endian; only the low 16 bits of the length fit, so callers
// check kMaxContentBytes first.
void AppendHeader(std::string& out, TRecordType type, uint16_t requestId, size_t contentBytes, size_t paddingBytes) {
  const char header[fastcgi::kHeaderBytes] = {
      static_cast<char>(fastcgi::kVersion),
      static_cast<char>(type),
      static_cast<char>(requestId >> 8),
      static_cast<char>(requestId & 0xFF),
      static_cast<char>(contentBytes >> 8),
      static_cast<char>(contentBytes & 0xFF),
      static_cast<char>(paddingBytes),
      0,
  };
  out.append(header, sizeof header);
}

void AppendLength(std::string& out, size_t length) {
  if (length > fastcgi::kLongestNameOrValue) throw std::length_error("a FastCGI name or value is too long");
  // Lengths up to kShortLengthLimit take one byte; longer ones take four, big-endian with the flag
  // set: 300 becomes 80 00 01 2C.
  if (length <= fastcgi::kShortLengthLimit) {
    out.push_back(static_cast<char>(length));
    return;
  }
  const uint32_t value = static_cast<uint32_t>(length) | kLongLengthFlag;
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>((value >> 16) & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

// Reads one length at at and moves at past it; false, with at unchanged, when the bytes run out,
// e.g. a first byte with the top bit set and fewer than four bytes left.
bool ReadLength(std::string_view data, size_t& at, size_t& length) {
  if (at >= data.size()) return false;
  const auto first = static_cast<unsigned char>(data[at]);
  if ((first & 0x80) == 0) {
    length = first;
    at += 1;
    return true;
  }
  if (data.size() - at < 4) return false;
  length = (static_cast<size_t>(first & 0x7F) << 24) | (static_cast<size_t>(static_cast<unsigned char>(data[at + 1])) << 16) |
           (static_cast<size_t>(static_cast<unsigned char>(data[at + 2])) << 8) |
           static_cast<size_t>(static_cast<unsigned char>(data[at + 3]));
  at += 4;
  return true;
}

}  // namespace

void AppendFastCGIRecord(std::string& out, TRecordType type, uint16_t requestId, std::string_view content) {
  if (content.size() > fastcgi::kMaxContentBytes) throw std::length_error("FastCGI record content too long");
  const size_t padding = PaddingFor(content.size());
  AppendHeader(out, type, requestId, content.size(), padding);
  out.append(content);
  out.append(padding, '\0');
}

// Empty data writes no record; the stream's end is a separate AppendFastCGIStreamEnd.
void AppendFastCGIStream(std::string& out, TRecordType type, uint16_t requestId, std::string_view data) {
  while (!data.empty()) {
    const size_t piece = std::min(data.size(), fastcgi::kStreamPieceBytes);
    AppendFastCGIRecord(out, type, requestId, data.substr(0, piece));
    data.remove_prefix(piece);
  }
}

void AppendFastCGIStreamEnd(std::string& out, TRecordType type, uint16_t requestId) {
  // A header with no content or padding ends the stream.
  AppendHeader(out, type, requestId, 0, 0);
}

// A header alone, without padding, for content the caller sends itself.
std::string FastCGIRecordHeader(TRecordType type, uint16_t requestId, size_t contentBytes) {
  if (contentBytes > fastcgi::kMaxContentBytes) throw std::length_error("FastCGI record content too long");
  std::string header;
  AppendHeader(header, type, requestId, contentBytes, 0);
  return header;
}

void AppendFastCGINameValue(std::string& out, std::string_view name, std::string_view value) {
  AppendLength(out, name.size());
  AppendLength(out, value.size());
  out.append(name).append(value);
}

std::string FastCGIRequestHead(const std::vector<std::string>& variables, bool keepConnection, uint16_t requestId) {
  const auto role = static_cast<uint16_t>(fastcgi::TRole::Responder);
  const char begin[kBeginRequestBodyBytes] = {
      static_cast<char>(role >> 8), static_cast<char>(role & 0xFF), static_cast<char>(keepConnection ? fastcgi::kKeepConnection : 0),
      0, 0, 0, 0, 0,
  };
  std::string params;
  for (const std::string& entry : variables) {
    const size_t equals = entry.find('=');
    // Entries without '=' or with an empty name are skipped; the value runs to the end, so "A=b=c"
    // gives name A and value b=c.
    if (equals == std::string::npos || equals == 0) continue;
    AppendFastCGINameValue(params, std::string_view(entry).substr(0, equals), std::string_view(entry).substr(equals + 1));
  }
  std::string head;
  // The capacity is an estimate; append grows the string past it when needed.
  head.reserve(fastcgi::kHeaderBytes * 4 + sizeof begin + params.size() + fastcgi::kAlignment);
  // BEGIN_REQUEST comes first, then the Params records, then the empty Params record that ends
  // them.
  AppendFastCGIRecord(head, TRecordType::BeginRequest, requestId, std::string_view(begin, sizeof begin));
  AppendFastCGIStream(head, TRecordType::Params, requestId, params);
  AppendFastCGIStreamEnd(head, TRecordType::Params, requestId);
  return head;
}

bool ParseFastCGINameValues(std::string_view data, std::vector<std::pair<std::string, std::string>>& pairs) {
  size_t at = 0;
  while (at < data.size()) {
    size_t nameLength = 0;
    size_t valueLength = 0;
    if (!ReadLength(data, at, nameLength) || !ReadLength(data, at, valueLength)) return false;
    // Compared by subtraction so a huge length cannot overflow a sum; pairs read before a failure
    // stay in pairs.
    if (data.size() - at < nameLength || data.size() - at - nameLength < valueLength) return false;
    pairs.emplace_back(std::string(data.substr(at, nameLength)), std::string(data.substr(at + nameLength, valueLength)));
    at += nameLength + valueLength;
  }
  return true;
}

std::string_view FastCGIDecodeErrorText(TFastCGIDecodeError error) {
  switch (error) {
    case TFastCGIDecodeError::None:
      return "";
    case TFastCGIDecodeError::BadVersion:
      return "a record of another protocol version";
    case TFastCGIDecodeError::OtherRequest:
      return "a record for another request";
    case TFastCGIDecodeError::BadEndRecord:
      return "an end record that is not 8 bytes long";
    case TFastCGIDecodeError::UnexpectedType:
      return "a record type a responder does not send";
  }
  return "";
}

TFastCGIResponseDecoder::TFastCGIResponseDecoder(TSink onStdout, TSink onStderr, uint16_t requestId)
    : onStdout_(std::move(onStdout)), onStderr_(std::move(onStderr)), requestId_(requestId) {}

// Returns how many bytes it consumed, fewer than data holds only when it stopped at END_REQUEST or
// an error, so a caller can tell bytes that followed the end. A header split across calls collects
// in header_ until complete.
size_t TFastCGIResponseDecoder::Feed(std::string_view data) {
  size_t used = 0;
  while (used < data.size() && !ended_ && error_ == TFastCGIDecodeError::None) {
    // Set by any byte, even one that leads to an error.
    received_ = true;
    const std::string_view rest = data.substr(used);
    switch (phase_) {
      case TPhase::Header: {
        const size_t take = std::min(rest.size(), fastcgi::kHeaderBytes - headerHave_);
        std::copy_n(rest.data(), take, header_ + headerHave_);
        headerHave_ += take;
        used += take;
        if (headerHave_ == fastcgi::kHeaderBytes) StartRecord();
        break;
      }
      case TPhase::Content: {
        const size_t take = std::min(rest.size(), contentLeft_);
        contentLeft_ -= take;
        used += take;
        TakeContent(rest.substr(0, take));
        // Once content is done, padding follows if there is any, else the record is finished here.
        if (contentLeft_ == 0) phase_ = paddingLeft_ > 0 ? TPhase::Padding : TPhase::Header;
        if (phase_ == TPhase::Header) FinishRecord();
        break;
      }
      case TPhase::Padding: {
        const size_t take = std::min(rest.size(), paddingLeft_);
        paddingLeft_ -= take;
        used += take;
        if (paddingLeft_ == 0) {
          phase_ = TPhase::Header;
          FinishRecord();
        }
        break;
      }
    }
  }
  return used;
}

void TFastCGIResponseDecoder::StartRecord() {
  headerHave_ = 0;
  const auto requestId = static_cast<uint16_t>((header_[2] << 8) | header_[3]);
  contentLeft_ = (static_cast<size_t>(header_[4]) << 8) | header_[5];
  paddingLeft_ = header_[6];
  type_ = static_cast<TRecordType>(header_[1]);
  ignored_ = false;
  if (header_[0] != fastcgi::kVersion) {
    error_ = TFastCGIDecodeError::BadVersion;
    return;
  }
  // Request id 0 records are read to their end and dropped, whatever their type.
  if (requestId == kManagementRequestId) {
    ignored_ = true;  // an answer to a management query we never asked: skipped
  } else if (requestId != requestId_) {
    error_ = TFastCGIDecodeError::OtherRequest;
    return;
  } else if (type_ == TRecordType::EndRequest) {
    // An END_REQUEST must carry exactly 8 bytes, so FinishRecord can read bytes 0 to 4.
    if (contentLeft_ != kEndRequestBodyBytes) {
      error_ = TFastCGIDecodeError::BadEndRecord;
      return;
    }
    endBody_.clear();
  } else if (type_ != TRecordType::Stdout && type_ != TRecordType::Stderr) {
    error_ = TFastCGIDecodeError::UnexpectedType;
    return;
  }
  // A record with no content and no padding, such as an empty STDOUT that ends that stream, is
  // finished at once.
  phase_ = contentLeft_ > 0 ? TPhase::Content : (paddingLeft_ > 0 ? TPhase::Padding : TPhase::Header);
  if (phase_ == TPhase::Header) FinishRecord();
}

void TFastCGIResponseDecoder::TakeContent(std::string_view piece) {
  // A record's content can arrive here in several pieces, each passed on as it comes.
  if (ignored_ || piece.empty()) return;
  switch (type_) {
    case TRecordType::Stdout:
      if (onStdout_) onStdout_(piece);
      return;
    case TRecordType::Stderr:
      if (onStderr_) onStderr_(piece);
      return;
    case TRecordType::EndRequest:
      endBody_.append(piece);  // at most 8 bytes: the header said so
      return;
    default:
      return;
  }
}

void TFastCGIResponseDecoder::FinishRecord() {
  if (ignored_ || type_ != TRecordType::EndRequest) return;
  const auto byte = [this](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(endBody_[i])); };
  // Bytes 0 to 3 are the application status, big-endian, and byte 4 the protocol status; the rest
  // is not read.
  appStatus_ = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  protocolStatus_ = static_cast<fastcgi::TProtocolStatus>(byte(4));
  ended_ = true;
}

}  // namespace quorvel
