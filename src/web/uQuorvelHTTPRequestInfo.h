#pragma once
// One HTTP request as the server read it: the request line, the header fields, the body and what
// is derived from them. Built by the request parser, then read (and Document rewritten) by the
// dispatcher; it belongs to one connection thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/uHTTPHeaderList.h"
#include "web/uHTTPRequestBody.h"

namespace quorvel {

class TQuorvelHTTPRequestInfo {
 public:
  std::string RawHTTPCommand;  // the request line as read
  std::string RemoteIP;
  std::string Command;  // upper-cased method
  std::string Target;   // the request target as sent
  std::string Version;  // text after the last blank of the request line
  // The URL path, percent-decoded, as UTF-8 bytes. The dispatcher may change it.
  std::string Document;
  std::string QueryParams;  // after the first "?", not decoded
  std::string FormParams;   // the body, when it is held in memory
  // The body when it is too large to hold in memory (FormParams is then empty); a CGI program
  // reads it from here. Shared so that copies of a request (logging, tests) stay cheap.
  std::shared_ptr<TRequestBodySource> BodySource;
  std::string UnparsedParams;
  std::vector<std::pair<std::string, std::string>> Params;
  THTTPHeaderList RawHeaders;

  std::string Accept;
  std::string Referer;
  std::string UserAgent;
  // host[:port] as checked by the parser: an absolute-form target's authority, else the Host field.
  std::string Host;
  std::string ContentType;
  std::string Connection;
  // -1 without a Content-Length header; after a chunked body, the decoded length.
  int64_t ContentLength = -1;
  std::vector<std::string> Cookies;
  // A POST without Content-Length: the body ended when the client closed its sending side, so
  // the connection cannot carry another request.
  bool BodyEndedByClose = false;

  bool AuthExists = false;
  std::string AuthUsername;
  std::string AuthPassword;

  // The first parameter of that name (ASCII case ignored), "" when absent.
  std::string Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
  bool IsHead() const { return Command == "HEAD"; }
  // The client ends the connection after this answer: "Connection: close", or HTTP/1.0 without
  // "keep-alive" (RFC 9112 9.3).
  bool ClientWantsClose() const;
};

}  // namespace quorvel
