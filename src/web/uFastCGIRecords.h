#pragma once
// The FastCGI records (FastCGI 1.0, the responder role) between this server and a worker: what
// a request becomes on the wire, and a decoder for what a worker sends back. Pure; the exchange
// moves the bytes.
//
// The decoder keeps no record whole: standard output and error are handed on as their bytes
// arrive, and only the 8-byte header and the 8-byte end record are held, so a worker that sends
// records of any size, endless padding or management records in between costs no memory.
// What the protocol does not allow (another version, a record for another request, an end
// record of the wrong size, a type a responder never sends) ends the exchange.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

namespace fastcgi {
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderBytes = 8;
inline constexpr size_t kMaxContentBytes = 0xFFFF;
// Content is padded to a multiple of 8 bytes, as the FastCGI protocol recommends.
inline constexpr size_t kAlignment = 8;
// Stream data is cut into records of this size: the largest multiple of 8 a record holds.
inline constexpr size_t kStreamPieceBytes = kMaxContentBytes - kMaxContentBytes % kAlignment;
// Names and values up to this length are sent with a 1-byte length, longer ones with 4 bytes.
inline constexpr size_t kShortLengthLimit = 0x7F;
inline constexpr size_t kLongestNameOrValue = 0x7FFFFFFF;
// The one request id a connection carries (one request at a time, never multiplexed).
inline constexpr uint16_t kRequestId = 1;

enum class TRecordType : uint8_t {
  BeginRequest = 1,
  AbortRequest = 2,
  EndRequest = 3,
  Params = 4,
  Stdin = 5,
  Stdout = 6,
  Stderr = 7,
  Data = 8,
  GetValues = 9,
  GetValuesResult = 10,
  UnknownType = 11,
};

enum class TRole : uint16_t { Responder = 1 };
inline constexpr uint8_t kKeepConnection = 1;  // FCGI_KEEP_CONN

enum class TProtocolStatus : uint8_t {
  RequestComplete = 0,
  CannotMultiplex = 1,
  Overloaded = 2,
  UnknownRole = 3,
};
}  // namespace fastcgi

// Appends one record (header, content, padding). content must fit in one record.
void AppendFastCGIRecord(std::string& out, fastcgi::TRecordType type, uint16_t requestId, std::string_view content);
// Appends data as a stream of records of at most kStreamPieceBytes each; nothing for no data (the
// empty record that ends a stream is appended by AppendFastCGIStreamEnd).
void AppendFastCGIStream(std::string& out, fastcgi::TRecordType type, uint16_t requestId, std::string_view data);
void AppendFastCGIStreamEnd(std::string& out, fastcgi::TRecordType type, uint16_t requestId);
// The header of one record holding contentBytes (at most kMaxContentBytes) with no padding.
std::string FastCGIRecordHeader(fastcgi::TRecordType type, uint16_t requestId, size_t contentBytes);
// One name-value pair as the Params stream carries it. Throws std::length_error beyond
// kLongestNameOrValue.
void AppendFastCGINameValue(std::string& out, std::string_view name, std::string_view value);
// The opening of a responder request: BEGIN_REQUEST, then the variables ("NAME=value" entries,
// cut at their first "=") as the Params stream and its end.
std::string FastCGIRequestHead(const std::vector<std::string>& variables, bool keepConnection,
                               uint16_t requestId = fastcgi::kRequestId);

// Reads name-value pairs back; false when the data is cut short. For tests and diagnostics.
bool ParseFastCGINameValues(std::string_view data, std::vector<std::pair<std::string, std::string>>& pairs);

enum class TFastCGIDecodeError {
  None,
  BadVersion,
  OtherRequest,      // a record for a request this connection does not carry
  BadEndRecord,      // an end record whose body is not 8 bytes
  UnexpectedType,    // a record type a worker never sends for a request
};
std::string_view FastCGIDecodeErrorText(TFastCGIDecodeError error);

// What a worker sends for one request: STDOUT and STDERR pieces, then END_REQUEST.
class TFastCGIResponseDecoder {
 public:
  using TSink = std::function<void(std::string_view)>;

  TFastCGIResponseDecoder(TSink onStdout, TSink onStderr, uint16_t requestId = fastcgi::kRequestId);

  // Takes bytes as they came; returns how many were used. It stops right after the end record
  // (the rest belongs to no request) and at the first error; either way it takes nothing more.
  size_t Feed(std::string_view data);

  bool Ended() const { return ended_; }
  TFastCGIDecodeError Error() const { return error_; }
  uint32_t AppStatus() const { return appStatus_; }
  fastcgi::TProtocolStatus ProtocolStatus() const { return protocolStatus_; }
  // Some bytes of a record arrived (so a worker that went away had started to answer).
  bool AnythingReceived() const { return received_; }
  // Between records: a connection that ends here has not cut a record in two.
  bool AtRecordBoundary() const { return phase_ == TPhase::Header && headerHave_ == 0; }

 private:
  enum class TPhase { Header, Content, Padding };
  void StartRecord();
  void TakeContent(std::string_view piece);
  void FinishRecord();

  TSink onStdout_;
  TSink onStderr_;
  uint16_t requestId_;
  TPhase phase_ = TPhase::Header;
  unsigned char header_[fastcgi::kHeaderBytes] = {};
  size_t headerHave_ = 0;
  fastcgi::TRecordType type_ = fastcgi::TRecordType::Stdout;
  bool ignored_ = false;  // a management record: its content is skipped
  size_t contentLeft_ = 0;
  size_t paddingLeft_ = 0;
  std::string endBody_;
  bool ended_ = false;
  bool received_ = false;
  TFastCGIDecodeError error_ = TFastCGIDecodeError::None;
  uint32_t appStatus_ = 0;
  fastcgi::TProtocolStatus protocolStatus_ = fastcgi::TProtocolStatus::RequestComplete;
};

}  // namespace quorvel
