#pragma once
// The answer to one HTTP request, filled by the dispatcher and its handlers and written by the
// request loop (or by a handler that streams, such as ServeFile, which writes the header itself).
#include <cstdint>
#include <ctime>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "web/uHTTPHeaderList.h"

namespace quorvel {

namespace platform {
class TcpConnection;
}

class TQuorvelHTTPResponseInfo {
 public:
  // connection may be null for a response that is only built, never written.
  explicit TQuorvelHTTPResponseInfo(platform::TcpConnection* connection = nullptr);
  TQuorvelHTTPResponseInfo(const TQuorvelHTTPResponseInfo&) = delete;
  TQuorvelHTTPResponseInfo& operator=(const TQuorvelHTTPResponseInfo&) = delete;

  int ResponseNo() const { return responseNo_; }
  // Also sets ResponseText to the standard phrase; 404 also sets CloseConnection.
  void SetResponseNo(int responseNo);

  // Also the value of the Connection header: "close" or "keep-alive".
  bool CloseConnection() const { return closeConnection_ || closeRequired_; }
  void SetCloseConnection(bool close) { closeConnection_ = close; }
  // The connection closes after this answer whatever a handler sets later (the client asked for
  // it, or the request could not be read whole).
  void RequireClose() { closeRequired_ = true; }
  std::string ConnectionHeaderValue() const { return CloseConnection() ? "close" : "keep-alive"; }

  // The answer to a HEAD request: the header only, never a body.
  bool HeadOnly = false;

  std::string ResponseText = "OK";
  std::string ContentType;
  int64_t ContentLength = -1;  // -1: unset
  std::string ContentText;
  std::unique_ptr<std::istream> ContentStream;
  std::string Location;
  std::string Server;
  std::optional<std::time_t> LastModified;
  THTTPHeaderList CustomHeaders;
  // One Set-Cookie value each.
  std::vector<std::string> Cookies;
  // The header block as it was written (filled by WriteHeader).
  THTTPHeaderList RawHeaders;
  bool HeaderHasBeenWritten = false;
  int64_t ContentRangeStart = -1;
  int64_t ContentRangeEnd = -1;

  platform::TcpConnection* Connection() const { return connection_; }

  // Writes the status line and header fields on the connection (once).
  void WriteHeader();
  // Writes ContentText, else ContentStream; nothing for HeadOnly.
  void WriteContent();
  // The body the request loop would send: ContentText's size, else what is left of
  // ContentStream, else 0.
  int64_t BodySize() const;

 private:
  platform::TcpConnection* connection_;
  int responseNo_ = 200;
  bool closeConnection_ = true;
  bool closeRequired_ = false;
};

}  // namespace quorvel
