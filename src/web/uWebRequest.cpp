/*
 * Binds the request's references and reads the client address from the connection once, for the
 * steps to log.
 */
#include "web/uWebRequest.h"

#include "platform/TcpConnection.h"

namespace quorvel {

TWebRequest::TWebRequest(platform::TcpConnection& connection, TQuorvelHTTPRequestInfo& request,
                         TQuorvelHTTPResponseInfo& response)
    : Connection(connection), Request(request), Response(response), ClientAddress(platform::ClientAddressOf(&connection)) {}

}  // namespace quorvel
