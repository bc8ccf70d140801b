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

class TMimeTable;
class TResponseProcessor;
struct TWebRequest;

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

// What answering with a file uses besides the request; set up before the listener opens.
struct TFileServing {
  const TMimeTable& MimeTable;
  TResponseProcessor* SSIHandler = nullptr;
  // The site's files held open between requests: the file is taken from Resolved.Opened, else
  // opened and kept here for the next requests. Null: opened for this answer only.
  const TOpenFileCache* Files = nullptr;
};

// Answers with the file web.Resolved.Path; its content type when ContentType is empty. A type the
// processor handles: the file is read whole by the processor and nothing is written (the request
// loop writes it). Otherwise the header is written and the file (or its range) is sent; a HEAD
// request gets the header only. A file that cannot be opened, or is not a regular file, throws
// std::system_error before anything is written.
void ServeFile(TWebRequest& web, const TFileServing& serving);

}  // namespace quorvel
