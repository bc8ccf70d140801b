#pragma once
// Where a request ends, found in the bytes received so far without waiting for more: the
// connection layer keeps a connection in its event loop until its request is whole, so a client
// that sends slowly holds no thread. The scan resumes where the previous one stopped, so a
// request that trickles in is looked at once in all.
//
// It decides only where the request ends. What the request means, and every error, is the
// parser's (uHTTPRequestParser): anything the scan is not sure of (a limit crossed, framing the
// parser would refuse, a method it does not serve, a body it streams) counts as complete, and
// the parser then answers as it always has.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/uHTTPLimits.h"

namespace quorvel {

class THTTPRequestFraming {
 public:
  using Clock = std::chrono::steady_clock;

  explicit THTTPRequestFraming(const THTTPLimits& limits) : limits_(&limits) {}

  // buffered: every byte received since the request began. True once the request is whole (or
  // for the parser to refuse); false while more must come.
  bool Scan(std::string_view buffered, Clock::time_point now);
  // While more must come: the head within RequestHeadTimeout of its first byte, then the body at
  // its minimum rate after its grace period.
  Clock::time_point Deadline() const;
  // The client waits for "100 Continue" before it sends the body (RFC 9110 10.1.1).
  bool WantsContinue() const { return expectsContinue_ && stage_ != TStage::Head; }

 private:
  enum class TStage { Head, LengthBody, ChunkSizeLine, ChunkData, Trailer, UntilClose, Complete };

  bool Finish() {
    stage_ = TStage::Complete;
    return true;
  }
  // True once the head has ended (the stage says what follows).
  bool ScanHead(std::string_view buffered);
  // One line of the head without its line end, which ends at lineEnd; false when the head ends.
  bool TakeHeadLine(std::string_view line, size_t lineEnd);
  void NoteHeaderField(std::string_view line);
  void BeginBody(size_t bodyStart);
  bool ScanChunks(std::string_view buffered);
  // A body up to this size is waited for here; the parser streams or refuses a larger one.
  uint64_t HeldBodyLimit() const;

  const THTTPLimits* limits_;
  TStage stage_ = TStage::Head;
  Clock::time_point headStart_{};
  Clock::time_point bodyStart_{};
  bool started_ = false;
  // Head: where the current line starts, how far the search for its LF got, what it found.
  size_t lineStart_ = 0;
  size_t searched_ = 0;
  size_t emptyLinesSkipped_ = 0;
  bool requestLineSeen_ = false;
  size_t headerBytes_ = 0;
  size_t headerLines_ = 0;
  bool isPost_ = false;
  bool isHttp10_ = false;
  bool lastFieldFrames_ = false;
  bool expectsContinue_ = false;
  // Framing the parser must judge itself (two lengths, length with chunked, an unknown coding).
  bool framingInDoubt_ = false;
  size_t contentLengths_ = 0;
  uint64_t contentLength_ = 0;
  size_t transferEncodings_ = 0;
  bool chunked_ = false;
  // Body: where it starts, where it ends (a length), where the next chunk piece starts.
  size_t bodyOffset_ = 0;
  uint64_t bodyEnd_ = 0;
  size_t cursor_ = 0;
  uint64_t chunkLeft_ = 0;
  uint64_t decoded_ = 0;
  size_t trailerLines_ = 0;
  size_t received_ = 0;
};

}  // namespace quorvel
