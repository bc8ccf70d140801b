#pragma once
// Every bound the HTTP server puts on what a client may send, in one place. A request that
// crosses one is answered with the status named beside it and the connection is closed, so a
// hostile client costs at most these amounts of memory and time.
#include <chrono>
#include <cstddef>

namespace quorvel {

struct THTTPLimits {
  static constexpr size_t kDefaultMaxRequestLineBytes = 16384;  // longer: "HTTP ERROR"
  static constexpr size_t kDefaultMaxHeaderBytes = 64 * 1024;   // all header lines: 431
  static constexpr size_t kDefaultMaxHeaderCount = 100;         // 431
  static constexpr size_t kDefaultMaxBodyBytes = 100 * 1024 * 1024;  // 413; [WebServer] MaxRequestBodySize
  static constexpr size_t kDefaultMaxInMemoryBodyBytes = 1024 * 1024;  // larger bodies stream or spool
  static constexpr size_t kDefaultMaxChunkLineBytes = 4096;     // chunk size line or trailer: 400
  static constexpr size_t kDefaultMaxLeadingEmptyLines = 8;     // RFC 9112 2.2: skip a few CRLFs
  static constexpr std::chrono::milliseconds kDefaultRequestHeadTimeout{40'000};  // 408
  static constexpr size_t kDefaultMinBodyBytesPerSecond = 512;  // 408 when a body trickles slower
  static constexpr std::chrono::milliseconds kDefaultBodyGracePeriod{20'000};

  // The request line, without its CR LF.
  size_t MaxRequestLineBytes = kDefaultMaxRequestLineBytes;
  // The header block: every header line with its CR LF, and the number of lines.
  size_t MaxHeaderBytes = kDefaultMaxHeaderBytes;
  size_t MaxHeaderCount = kDefaultMaxHeaderCount;
  // The request body after chunked decoding, also for a body read until the client closes.
  size_t MaxBodyBytes = kDefaultMaxBodyBytes;
  // A body up to this size is read whole before the request is served; a larger one is streamed
  // to the program that serves it (see TRequestReadOptions::StreamLargeBodies).
  size_t MaxInMemoryBodyBytes = kDefaultMaxInMemoryBodyBytes;
  size_t MaxChunkLineBytes = kDefaultMaxChunkLineBytes;
  size_t MaxLeadingEmptyLines = kDefaultMaxLeadingEmptyLines;
  // From the first byte of a request to the end of its header block, whatever the pace: a client
  // trickling one byte per read time-out cannot hold a thread for days.
  std::chrono::milliseconds RequestHeadTimeout = kDefaultRequestHeadTimeout;
  // A body may start slowly; after the grace period its average rate must reach this much.
  size_t MinBodyBytesPerSecond = kDefaultMinBodyBytesPerSecond;
  std::chrono::milliseconds BodyGracePeriod = kDefaultBodyGracePeriod;
};

}  // namespace quorvel
