#pragma once
// A handler called directly gets what the dispatcher would hand it: the request object over a
// connection of its own (the test reads the other end), with the file the path step would have
// found.
#include <string>
#include <utility>

#include "WebTestSupport.h"
#include "web/uQuorvelHTTPRequestInfo.h"
#include "web/uQuorvelHTTPResponseInfo.h"
#include "web/uWebRequest.h"

namespace quorvel::webtest {

struct THandlerRequest {
  explicit THandlerRequest(TQuorvelHTTPRequestInfo request, const std::string& path = "")
      : Request(std::move(request)), Response(Pair.Connection.get()), Web(*Pair.Connection, Request, Response) {
    Web.Resolved.Path = path;
  }

  TConnectionPair Pair;
  TQuorvelHTTPRequestInfo Request;
  TQuorvelHTTPResponseInfo Response;
  TWebRequest Web;
};

}  // namespace quorvel::webtest
