#include "web/uServeFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/Strings.h"
#include "platform/TcpConnection.h"
#include "platform/UniqueFd.h"
#include "web/uMimeTypes.h"
#include "web/uOpenFileCache.h"
#include "web/uQuorvelHTTPRequestInfo.h"
#include "web/uQuorvelHTTPResponseInfo.h"
#include "web/uResponseProcessor.h"

namespace quorvel {
namespace {

constexpr std::string_view kBytesUnit = "bytes=";
constexpr std::string_view kWholeFileRange = "bytes=0-";
constexpr size_t kMaxPositionDigits = 19;

struct TOpenedFile {
  platform::UniqueFd Fd;
  uint64_t Size = 0;
};

// Non-blocking open: a FIFO or device in the site must not hang the connection's thread. The flag
// stays set: reads of a regular file ignore it, and clearing it would cost two calls per request.
TOpenedFile OpenRegularFile(const std::string& fileName) {
  TOpenedFile file;
  file.Fd.Reset(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.Fd.Valid()) throw std::system_error(errno, std::generic_category(), "Cannot open " + fileName);
  struct stat info {};
  if (::fstat(file.Fd.Get(), &info) != 0) throw std::system_error(errno, std::generic_category(), "Cannot read " + fileName);
  if (!S_ISREG(info.st_mode))
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), fileName + " is not a regular file");
  file.Size = static_cast<uint64_t>(info.st_size);
  return file;
}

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
  if (!rangeHeader || hasIfRange) return {};
  // The form this server has always answered: the whole file, described as a range.
  if (*rangeHeader == kWholeFileRange) return size == 0 ? TRangeDecision{} : TRangeDecision{TRangeKind::WholeAsRange, 0, size - 1};

  // RFC 9110 14.1.2: bytes=first-last | first- | -suffix.
  const std::string value = Trim(*rangeHeader);
  if (!StartsWithNoCase(value, kBytesUnit)) return {};
  const std::string_view ranges = std::string_view(value).substr(kBytesUnit.size());
  if (ranges.find(',') != std::string_view::npos) return {};
  const std::string item = Trim(ranges);
  const size_t dash = item.find('-');
  if (dash == std::string::npos) return {};
  const std::string_view firstText = std::string_view(item).substr(0, dash);
  const std::string_view lastText = std::string_view(item).substr(dash + 1);

  if (firstText.empty()) {
    const std::optional<uint64_t> suffix = ParsePosition(lastText);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {TRangeKind::Unsatisfiable, 0, 0};
    const uint64_t length = std::min(*suffix, size);
    return {TRangeKind::Partial, size - length, size - 1};
  }
  const std::optional<uint64_t> first = ParsePosition(firstText);
  if (!first) return {};
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!lastText.empty()) {
    const std::optional<uint64_t> given = ParsePosition(lastText);
    if (!given || *given < *first) return {};
    last = std::min(*given, last);
  }
  if (*first >= size) return {TRangeKind::Unsatisfiable, 0, 0};
  return {TRangeKind::Partial, *first, last};
}

namespace {

// The header, then the file (or its range) from an open descriptor.
void SendOpenFile(platform::TcpConnection& connection, TQuorvelHTTPResponseInfo& response, int fd, uint64_t size,
                  const TQuorvelHTTPRequestInfo& request, const std::string* content = nullptr) {
  const std::string* range = request.RawHeaders.Find("Range");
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

  const bool buffered = connection.WriteBufferOpen();
  if (!buffered) connection.OpenWriteBuffer();
  response.WriteHeader();
  if (!request.IsHead() && !response.HeadOnly && count > 0) {
    if (content)
      connection.Write(std::string_view(*content).substr(static_cast<size_t>(offset), static_cast<size_t>(count)));
    else
      connection.WriteFile(fd, static_cast<off_t>(offset), count);
  }
  if (!buffered) connection.CloseWriteBuffer();
}

// True when the include processor took the file.
bool HandOverToSSI(platform::TcpConnection& connection, TQuorvelHTTPResponseInfo& response,
                   const std::string& fileName, const TQuorvelHTTPRequestInfo& request, const TMimeTable& mimeTable,
                   TResponseProcessor* ssiHandler) {
  if (response.ContentType.empty()) response.ContentType = mimeTable.Lookup(fileName);
  const bool handled = ssiHandler != nullptr && ssiHandler->IsHandled(response.ContentType);
  response.ContentType = mimeTable.WithDefaultCharset(response.ContentType);
  if (!handled) return false;
  ssiHandler->ServeFileThroughSSI(connection, response, fileName, request);
  return true;
}

}  // namespace

void ServeFile(platform::TcpConnection& connection, TQuorvelHTTPResponseInfo& response, const std::string& fileName,
               const TQuorvelHTTPRequestInfo& request, const TMimeTable& mimeTable, TResponseProcessor* ssiHandler) {
  if (HandOverToSSI(connection, response, fileName, request, mimeTable, ssiHandler)) return;
  TOpenedFile file = OpenRegularFile(fileName);
  SendOpenFile(connection, response, file.Fd.Get(), file.Size, request);
}

void ServeFile(platform::TcpConnection& connection, TQuorvelHTTPResponseInfo& response, const std::string& fileName,
               const TQuorvelHTTPRequestInfo& request, const TMimeTable& mimeTable, TResponseProcessor* ssiHandler,
               const TOpenFileCache& files, TOpenFileUse opened) {
  if (HandOverToSSI(connection, response, fileName, request, mimeTable, ssiHandler)) return;
  if (!opened) opened = files.Open(fileName);
  if (!request.IsHead()) opened.Content = files.Content(opened);
  SendOpenFile(connection, response, opened.File->Fd.Get(), static_cast<uint64_t>(opened.Info.st_size), request,
               opened.Content.get());
}

}  // namespace quorvel
