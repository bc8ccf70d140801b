#pragma once
// The response as it goes on the wire: status line, header fields in their fixed order, body.
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "web/uHTTPHeaderList.h"
#include "web/uQuorvelHTTPResponseInfo.h"

namespace quorvel {

namespace platform {
class TcpConnection;
}

// The phrase sent after the status number; "Unknown Response Code" for a number not listed.
std::string ReasonPhrase(int responseNo);

// Header values come partly from clients and configuration: CR, LF and NUL are dropped so no
// value can end the header block or start a field of its own.
std::string SanitizeHeaderValue(std::string_view value);

// The fields in the order they are written: Connection, Content-Type, Content-Length,
// Last-Modified, the custom fields, Server, Location, Set-Cookie. Content-Length, when unset, is
// the size of ContentText or of ContentStream; 1xx and 204 answers carry none (RFC 9110 8.6).
THTTPHeaderList BuildResponseHeaders(const TQuorvelHTTPResponseInfo& response);
// "HTTP/1.1 200 OK" CR LF, the fields, an empty line.
std::string FormatResponseHeader(const TQuorvelHTTPResponseInfo& response);

// Writes the header block and marks the response (RawHeaders, HeaderHasBeenWritten).
void WriteResponseHeader(platform::TcpConnection& connection, TQuorvelHTTPResponseInfo& response);
// ContentText when not empty, otherwise what is left of ContentStream.
void WriteResponseBody(platform::TcpConnection& connection, TQuorvelHTTPResponseInfo& response);

// Bytes from the stream's position to its end; 0 for no stream or one that cannot seek.
int64_t StreamRemaining(std::istream* stream);
// "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 9110 5.6.7).
std::string FormatHttpDate(std::time_t moment);

}  // namespace quorvel
