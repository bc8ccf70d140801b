#pragma once
// What the HTTP server needs of the server-side include processor: which responses it rewrites,
// and the rewriting itself. TQuorvelSSIHandler implements it; the server holds it as SSIHandler.
#include <string>
#include <string_view>

namespace quorvel {

class TQuorvelHTTPRequestInfo;
class TQuorvelHTTPResponseInfo;
struct TWebRequest;

class TResponseProcessor {
 public:
  virtual ~TResponseProcessor() = default;
  // The content type is one it processes (whole string, ASCII case ignored).
  virtual bool IsHandled(std::string_view contentType) const = 0;
  // Rewrites the response content (ContentText or ContentStream) unless the header is written.
  virtual void ProcessResponse(const TQuorvelHTTPRequestInfo& request, TQuorvelHTTPResponseInfo& response) = 0;
  // Reads the file web.Resolved.Path into the response and processes it; writes nothing.
  virtual void ServeFileThroughSSI(TWebRequest& web) = 0;
};

}  // namespace quorvel
