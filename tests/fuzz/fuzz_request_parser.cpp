// libFuzzer target: any bytes as a connection's input, read as pipelined requests. The reader
// must end every input with a request, a typed refusal or an input error, within its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "FuzzLimits.h"
#include "platform/NetTransport.h"
#include "web/uHTTPRequestParser.h"
#include "web/uRequestPath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quorvel::THTTPLimits kLimits = quorvel::fuzzing::SmallLimits();
  quorvel::TStringHTTPInput input(std::string_view(reinterpret_cast<const char*>(data), size));
  quorvel::TRequestReadOptions options{kLimits, {}};
  while (!input.AtEnd()) {
    quorvel::TQuorvelHTTPRequestInfo request;
    try {
      if (quorvel::ReadRequest(input, options, request) != quorvel::TRequestReadResult::Request) break;
    } catch (const quorvel::EHTTPRequestError& error) {
      const int status = error.Status();
      if (status != 400 && status != 408 && status != 413 && status != 431 && status != 501) std::abort();
      break;
    } catch (const quorvel::platform::NetError&) {
      break;
    }
    if (request.FormParams.size() > kLimits.MaxBodyBytes) std::abort();
    if (request.RawHeaders.Size() > kLimits.MaxHeaderCount) std::abort();
    if (request.Document.find('\0') != std::string::npos) {
      // Only a raw NUL in the request line can bring one here; the path mapping refuses it.
      if (std::string_view(request.RawHTTPCommand).find('\0') == std::string_view::npos) std::abort();
    }
    quorvel::KeepDocumentIfUtf8(request.Document);
  }
  return 0;
}
