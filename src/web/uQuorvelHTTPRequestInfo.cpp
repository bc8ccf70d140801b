/*
 * Finds parameters by name with ASCII case ignored, and decides from the Connection header and the
 * protocol version whether the client ends the connection.
 */
#include "web/uQuorvelHTTPRequestInfo.h"

#include "platform/Strings.h"

namespace quorvel {

std::string TQuorvelHTTPRequestInfo::Param(std::string_view name) const {
  for (const auto& [key, value] : Params)
    if (SameText(key, name)) return value;
  return {};
}

bool TQuorvelHTTPRequestInfo::HasParam(std::string_view name) const {
  for (const auto& param : Params)
    if (SameText(param.first, name)) return true;
  return false;
}

bool TQuorvelHTTPRequestInfo::ClientWantsClose() const {
  for (const std::string& value : RawHeaders.Values("Connection"))
    if (HeaderHasToken(value, "close")) return true;
  // HTTP/1.0 closes unless a keep-alive token is sent, and the close check above runs first, so a
  // value that carries both tokens still closes.
  if (SameText(Version, "HTTP/1.0")) {
    for (const std::string& value : RawHeaders.Values("Connection"))
      if (HeaderHasToken(value, "keep-alive")) return false;
    return true;
  }
  return false;
}

}  // namespace quorvel
