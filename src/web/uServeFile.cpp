/*
 * Turns a static file into a response: it decides byte ranges, sets status and range headers, and
 * writes the header and bytes to the connection. ServeFile first lets HandOverToSSI give the file
 * to the include processor. Otherwise it gets a descriptor, directly or through the open-file
 * cache, and SendOpenFile reads the Range header through DecideByteRange, which relies on
 * ParsePosition for digit parsing that cannot overflow. SendOpenFile sends from the cache's
 * in-memory copy when one is given, else from the descriptor.
 */
#include "web/uServeFile.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/Strings.h"
#include "platform/TcpConnection.h"
#include "platform/RegularFile.h"
#include "web/uMimeTypes.h"
#include "web/uOpenFileCache.h"
#include "web/uQuorvelHTTPRequestInfo.h"
#include "web/uQuorvelHTTPResponseInfo.h"
#include "web/uResponseProcessor.h"
#include "web/uWebRequest.h"

namespace quorvel {
namespace {

constexpr std::string_view kBytesUnit = "bytes=";
constexpr std::string_view kWholeFileRange = "bytes=0-";
// 19 digits keep any value below 10^19, under the uint64_t maximum, so the loop in ParsePosition
// cannot overflow; a longer number counts as malformed.
constexpr size_t kMaxPositionDigits = 19;

std::optional<uint64_t> ParsePosition(std::string_view digits) {
  if (digits.empty() || digits.size() > kMaxPositionDigits) return std::nullopt;
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

std::string ContentRange(uint64_t first, uint64_t last, uint64_t size) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
}

TRangeDecision DecideByteRange(const std::optional<std::string>& rangeHeader, bool hasIfRange, uint64_t size) {
  // No Range, or any If-Range at all, gives the whole file with its status unchanged.
  if (!rangeHeader || hasIfRange) return {};
  // The form this server has always answered: the whole file, described as a range.
  if (*rangeHeader == kWholeFileRange) return size == 0 ? TRangeDecision{} : TRangeDecision{TRangeKind::WholeAsRange, 0, size - 1};

  // RFC 9110 14.1.2: bytes=first-last | first- | -suffix.
  const std::string value = Trim(*rangeHeader);
  if (!StartsWithNoCase(value, kBytesUnit)) return {};
  const std::string_view ranges = std::string_view(value).substr(kBytesUnit.size());
  // A comma means several ranges; they are not answered as multipart, so the whole file goes out.
  if (ranges.find(',') != std::string_view::npos) return {};
  const std::string item = Trim(ranges);
  const size_t dash = item.find('-');
  if (dash == std::string::npos) return {};
  const std::string_view firstText = std::string_view(item).substr(0, dash);
  const std::string_view lastText = std::string_view(item).substr(dash + 1);

  // Suffix form "-N" asks for the last N bytes. Example: size 500, "bytes=-100" gives 400..499,
  // and "bytes=-1000" is clamped to 0..499.
  if (firstText.empty()) {
    const std::optional<uint64_t> suffix = ParsePosition(lastText);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {TRangeKind::Unsatisfiable, 0, 0};
    const uint64_t length = std::min(*suffix, size);
    return {TRangeKind::Partial, size - length, size - 1};
  }
  const std::optional<uint64_t> first = ParsePosition(firstText);
  if (!first) return {};
  // Without an end the range runs to the last byte, and a given end past it is clipped. Example:
  // size 100, "bytes=50-200" gives 50..99, while "bytes=100-" fails the check below with 416.
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!lastText.empty()) {
    const std::optional<uint64_t> given = ParsePosition(lastText);
    // An end before the start makes the header malformed, so it is ignored rather than answered
    // with 416.
    if (!given || *given < *first) return {};
    last = std::min(*given, last);
  }
  // For an empty file last stays 0 but every first is >= 0, so every first-last form becomes
  // Unsatisfiable there.
  if (*first >= size) return {TRangeKind::Unsatisfiable, 0, 0};
  return {TRangeKind::Partial, *first, last};
}

namespace {

// The header, then the file (or its range) from an open descriptor.
void SendOpenFile(TWebRequest& web, int fd, uint64_t size, const std::string* content = nullptr) {
  platform::TcpConnection& connection = web.Connection;
  TQuorvelHTTPResponseInfo& response = web.Response;
  const TQuorvelHTTPRequestInfo& request = web.Request;
  const std::string* range = request.RawHeaders.Find("Range");
  // Ranges apply only to a 200 answer; a status set earlier sends the whole file.
  const TRangeDecision decision =
      response.ResponseNo() == 200 && range != nullptr
          ? DecideByteRange(std::optional<std::string>(*range), request.RawHeaders.Has("If-Range"), size)
          : TRangeDecision{};

  uint64_t offset = 0;
  uint64_t count = size;
  switch (decision.Kind) {
    case TRangeKind::Whole:
      break;
    case TRangeKind::WholeAsRange:
    case TRangeKind::Partial:
      if (decision.Kind == TRangeKind::Partial) response.SetResponseNo(206);
      offset = decision.First;
      // Bounds are inclusive: 0..99 is 100 bytes.
      count = decision.Last - decision.First + 1;
      response.ContentRangeStart = static_cast<int64_t>(decision.First);
      response.ContentRangeEnd = static_cast<int64_t>(decision.Last);
      response.CustomHeaders.Set("Content-Range", ContentRange(decision.First, decision.Last, size));
      response.CustomHeaders.Set("Accept-Ranges", "bytes");
      break;
    case TRangeKind::Unsatisfiable:
      response.SetResponseNo(416);
      response.CustomHeaders.Set("Content-Range", "bytes */" + std::to_string(size));
      count = 0;
      break;
  }
  response.ContentText.clear();
  response.ContentStream.reset();
  response.ContentLength = static_cast<int64_t>(count);

  // A write buffer the caller opened is reused and left open; one opened here is closed after the
  // body, so the header and body are buffered together.
  const bool buffered = connection.WriteBufferOpen();
  if (!buffered) connection.OpenWriteBuffer();
  response.WriteHeader();
  // HEAD, a head-only response and an empty count all leave the body out, while ContentLength
  // still states the count.
  if (!request.IsHead() && !response.HeadOnly && count > 0) {
    // The cached copy holds the whole file, so the range is cut from it at offset; without a copy
    // the bytes are sent from the descriptor.
    if (content)
      connection.Write(std::string_view(*content).substr(static_cast<size_t>(offset), static_cast<size_t>(count)));
    else
      connection.WriteFile(fd, static_cast<off_t>(offset), count);
  }
  if (!buffered) connection.CloseWriteBuffer();
}

// True when the include processor took the file.
bool HandOverToSSI(TWebRequest& web, const TFileServing& serving) {
  TQuorvelHTTPResponseInfo& response = web.Response;
  // A type set before this call is kept; only an empty one is looked up from the path.
  if (response.ContentType.empty()) response.ContentType = serving.MimeTable.Lookup(web.Resolved.Path);
  const bool handled = serving.SSIHandler != nullptr && serving.SSIHandler->IsHandled(response.ContentType);
  // The charset is added after IsHandled, so the processor check sees the bare type.
  response.ContentType = serving.MimeTable.WithDefaultCharset(response.ContentType);
  if (!handled) return false;
  serving.SSIHandler->ServeFileThroughSSI(web);
  return true;
}

}  // namespace

void ServeFile(TWebRequest& web, const TFileServing& serving) {
  if (HandOverToSSI(web, serving)) return;
  const std::string& fileName = web.Resolved.Path;
  if (serving.Files == nullptr) {
    // Without the cache the file is opened for this answer only.
    const platform::RegularFile file = platform::OpenRegularFile(fileName);
    SendOpenFile(web, file.Fd.Get(), static_cast<uint64_t>(file.Info.st_size));
    return;
  }
  // The file the path step already opened is taken over, so it is not opened twice; the cache
  // opens it otherwise.
  TOpenFileUse opened = std::move(web.Resolved.Opened);
  if (!opened) opened = serving.Files->Open(fileName);
  // A HEAD needs only the size, so no content copy is asked for; when the cache gives none, a null
  // pointer is passed on and the descriptor is used.
  if (!web.Request.IsHead()) opened.Content = serving.Files->Content(opened);
  SendOpenFile(web, opened.File->Fd.Get(), static_cast<uint64_t>(opened.Info.st_size), opened.Content.get());
}

}  // namespace quorvel
