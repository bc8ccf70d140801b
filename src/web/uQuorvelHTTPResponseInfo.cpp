/*
 * Keeps one answer's status and close decision, and hands the writing of its header and body to
 * the response writer, which throws if no connection was given.
 */
#include "web/uQuorvelHTTPResponseInfo.h"

#include <stdexcept>

#include "web/uHTTPResponseWriter.h"

namespace quorvel {

TQuorvelHTTPResponseInfo::TQuorvelHTTPResponseInfo(platform::TcpConnection* connection) : connection_(connection) {}

void TQuorvelHTTPResponseInfo::SetResponseNo(int responseNo) {
  responseNo_ = responseNo;
  ResponseText = ReasonPhrase(responseNo);
  // Only the flag a handler may change is set, not closeRequired_, so a later
  // SetCloseConnection(false) can still keep the connection open after a 404.
  if (responseNo == 404) closeConnection_ = true;
}

void TQuorvelHTTPResponseInfo::WriteHeader() {
  if (HeaderHasBeenWritten) return;
  if (connection_ == nullptr) throw std::logic_error("The response has no connection to write to.");
  WriteResponseHeader(*connection_, *this);
}

void TQuorvelHTTPResponseInfo::WriteContent() {
  if (HeadOnly) return;
  if (connection_ == nullptr) throw std::logic_error("The response has no connection to write to.");
  WriteResponseBody(*connection_, *this);
}

int64_t TQuorvelHTTPResponseInfo::BodySize() const {
  // A non-empty ContentText is the body even when ContentStream is also set, which matches the
  // order WriteContent is documented to use.
  if (!ContentText.empty()) return static_cast<int64_t>(ContentText.size());
  return StreamRemaining(ContentStream.get());
}

}  // namespace quorvel
