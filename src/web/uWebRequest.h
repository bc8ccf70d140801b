#pragma once
// One request on its way from the request loop through the dispatcher's steps to the handler that
// answers it: the connection, the parsed request, the response being built, and what the steps
// learn on the way (the URL before rewriting, where the path leads). The request loop makes it on
// the connection thread's stack; every step and handler takes it by reference; it ends with the
// request.
#include <string>

#include "web/uRequestPath.h"

namespace quorvel {

namespace platform {
class TcpConnection;
}
class TQuorvelHTTPRequestInfo;
class TQuorvelHTTPResponseInfo;

struct TWebRequest {
  TWebRequest(platform::TcpConnection& connection, TQuorvelHTTPRequestInfo& request,
              TQuorvelHTTPResponseInfo& response);

  platform::TcpConnection& Connection;
  TQuorvelHTTPRequestInfo& Request;
  TQuorvelHTTPResponseInfo& Response;
  // The peer's address as log lines show it (platform::kNoClientAddress when it is unknown).
  const std::string ClientAddress;
  // The URL the client asked for, "?" and query included, when the rewrite rules changed it;
  // empty otherwise (CGI programs see it as REQUEST_URI).
  std::string OriginalURL;
  // Where the path leads (its kind, the file, PATH_INFO, the file held open). A handler answers
  // with Resolved.Path: the path step sets it for the site's files, a control URL or a test for
  // the file it serves.
  TRequestPath Resolved;
};

}  // namespace quorvel
