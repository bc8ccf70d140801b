// libFuzzer target: the scan that decides when a request has arrived whole. Whenever the parser
// reads a whole request from the bytes (a body ended by closing aside, which the connection layer
// hands over when the client closes), the scan must agree: a scan that keeps waiting there would
// leave the client without an answer. Bytes that trickle in, split anywhere, must lead to the same.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "FuzzLimits.h"
#include "platform/NetTransport.h"
#include "web/uHTTPRequestFraming.h"
#include "web/uHTTPRequestParser.h"

namespace {

quorvel::THTTPLimits SmallLimits() {
  // Bodies beyond the memory limit but within the body limit are streamed, not waited for.
  quorvel::THTTPLimits limits = quorvel::fuzzing::SmallLimits();
  limits.MaxInMemoryBodyBytes = 2048;
  return limits;
}

// True when the parser takes a whole request from bytes without needing more of them.
bool ParserReadsAWholeRequest(std::string_view bytes, const quorvel::THTTPLimits& limits) {
  quorvel::TStringHTTPInput input(bytes);
  quorvel::TRequestReadOptions options{limits, {}};
  options.StreamLargeBodies = true;
  quorvel::TQuorvelHTTPRequestInfo request;
  try {
    if (quorvel::ReadRequest(input, options, request) != quorvel::TRequestReadResult::Request) return false;
    return !request.BodyEndedByClose && request.BodySource == nullptr;
  } catch (const quorvel::EHTTPRequestError&) {
    return false;
  } catch (const quorvel::platform::NetError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quorvel::THTTPLimits kLimits = SmallLimits();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto now = quorvel::THTTPRequestFraming::Clock::now();
  quorvel::THTTPRequestFraming whole(kLimits);
  const bool wholeComplete = whole.Scan(bytes, now);
  if (ParserReadsAWholeRequest(bytes, kLimits) && !wholeComplete) std::abort();

  // The same bytes in pieces whose sizes the first byte picks.
  quorvel::THTTPRequestFraming trickled(kLimits);
  const size_t step = size > 0 ? 1 + data[0] % 7 : 1;
  bool trickledComplete = false;
  for (size_t length = step; !trickledComplete; length += step) {
    trickledComplete = trickled.Scan(bytes.substr(0, std::min(length, size)), now);
    if (length >= size) break;
  }
  // Scanning in pieces may only decide sooner (a line seen too long before its end came).
  if (wholeComplete && !trickledComplete) std::abort();
  return 0;
}
