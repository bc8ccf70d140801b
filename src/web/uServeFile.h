#pragma once
// A static file as the response: content type, length, byte ranges, and the hand-over to the
// server-side include processor. The bytes go out with sendfile through the connection, or, for a
// small file of the site held by the open-file cache, from the copy the cache keeps.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/uOpenFileCache.h"

namespace quorvel {

namespace platform {
class TcpConnection;
}
class TMimeTable;
class TQuorvelHTTPRequestInfo;
class TQuorvelHTTPResponseInfo;
class TResponseProcessor;

enum class TRangeKind {
  Whole,            // 200, the whole file
  WholeAsRange,     // "bytes=0-": 200, the whole file, with Content-Range and Accept-Ranges
  Partial,          // 206, First..Last
  Unsatisfiable,    // 416, Content-Range "bytes */size"
};

struct TRangeDecision {
  TRangeKind Kind = TRangeKind::Whole;
  uint64_t First = 0;
  uint64_t Last = 0;  // inclusive
};

// rangeHeader: the Range header's value, nullopt without one. hasIfRange: an If-Range header was
// sent; this server sends no validators, so it can never match and the whole file is sent
// (RFC 9110 13.1.5). A malformed Range is ignored; several ranges get the whole file.
TRangeDecision DecideByteRange(const std::optional<std::string>& rangeHeader, bool hasIfRange, uint64_t size);
// The Content-Range value of a satisfiable range: "bytes first-last/size" (RFC 9110 14.4).
std::string ContentRange(uint64_t first, uint64_t last, uint64_t size);

// The file's content type when ContentType is empty. A type the processor handles: the file is
// read whole by the processor and nothing is written (the request loop writes it). Otherwise the
// header is written and the file (or its range) is sent; a HEAD request gets the header only.
// A file that cannot be opened, or is not a regular file, throws std::system_error before
// anything is written.
void ServeFile(platform::TcpConnection& connection, TQuorvelHTTPResponseInfo& response, const std::string& fileName,
               const TQuorvelHTTPRequestInfo& request, const TMimeTable& mimeTable, TResponseProcessor* ssiHandler);
// The same for a file of the site: opened is the file as the path resolution found it held open,
// else it is opened now and kept in files for the next requests.
void ServeFile(platform::TcpConnection& connection, TQuorvelHTTPResponseInfo& response, const std::string& fileName,
               const TQuorvelHTTPRequestInfo& request, const TMimeTable& mimeTable, TResponseProcessor* ssiHandler,
               const TOpenFileCache& files, TOpenFileUse opened);

}  // namespace quorvel
