#pragma once
// The built-in HTTP server: one listener (platform::TcpServer) and the request loop run for every
// request that arrives on a connection. The loop reads the request, calls OnCommandGet (the
// dispatcher) with the request object (TWebRequest: the connection, the request and an empty
// response), passes the response through the server-side include processor, writes it, and keeps
// or closes the connection.
//
// The TcpServer calls ExecuteRequest once per request, when the request has arrived whole (a body
// streamed to a program excepted; CheckInput tells): a connection waits for its request, or for
// the rest of it, without holding a thread, and pipelined requests are served in order.
//
// Decisions of the loop:
//  - Only GET, POST and HEAD reach the dispatcher. Another method goes to OnCommandOther and the
//    connection closes without an answer; nothing after its request line is read.
//  - A request line that cannot be split or is too long, or an Authorization scheme other than
//    Basic: the line "HTTP ERROR" and a disconnect. A request beyond a limit or with a body that
//    cannot be framed safely: a short response of the status that names it, then a disconnect.
//  - An error thrown by the dispatcher: 500 with the error's message as a text/plain body.
//  - A body larger than Limits.MaxInMemoryBodyBytes is not read before the dispatcher runs: a
//    CGI program reads it from the connection as it arrives (uHTTPRequestBody). What nobody read
//    is read and dropped after the answer.
//  - The connection stays open when the response says so (CloseConnection false), unless the
//    client asked to close (Connection: close; HTTP/1.0 without keep-alive), sent a body ended
//    by closing, or sent a body that was streamed.
//  - HEAD answers carry the header only.
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "platform/TcpServer.h"
#include "web/uHTTPLimits.h"
#include "web/uMimeTypes.h"
#include "web/uOpenFileCache.h"
#include "web/uPathMapping.h"
#include "web/uQuorvelHTTPRequestInfo.h"
#include "web/uQuorvelHTTPResponseInfo.h"

namespace quorvel {

class TResponseProcessor;
class TQuorvelAliasHandler;
class EHTTPRequestError;
class TRequestBodySource;
struct TWebRequest;

class TQuorvelHTTPServer {
 public:
  using TCommandGetEvent = std::function<void(TWebRequest&)>;
  using TCommandOtherEvent = std::function<void(platform::TcpConnection&, const std::string& command,
                                                const std::string& target, const std::string& version)>;
  using TConnectionEvent = std::function<void(platform::TcpConnection&)>;
  // connection is null for errors of the listener itself.
  using TExceptionEvent = std::function<void(platform::TcpConnection* connection, const std::string& message)>;
  // An error the server answered and goes on from (the crash reporter's "handled" report).
  using THandledErrorEvent = std::function<void(const std::exception&)>;

  static constexpr std::string_view kDefaultServerSoftware = "Quorvel";
  static constexpr std::string_view kErrorLine = "HTTP ERROR";
  static constexpr std::string_view kPlainServeFileError =
      "You MUST call the overloaded version of TQuorvelHTTPServer.ServeFile if you want to use the "
      "TQuorvelSSIHandler.";

  TQuorvelHTTPServer();
  ~TQuorvelHTTPServer();
  TQuorvelHTTPServer(const TQuorvelHTTPServer&) = delete;
  TQuorvelHTTPServer& operator=(const TQuorvelHTTPServer&) = delete;

  // Settings and events: set before activation; read by connection threads afterwards.
  std::string DocumentRoot;
  std::string ServerSoftware{kDefaultServerSoftware};
  TResponseProcessor* SSIHandler = nullptr;
  TQuorvelAliasHandler* AliasHanlder = nullptr;
  TMimeTable MimeTable;
  THTTPLimits Limits;
  // URL-to-file letter case cache shared by the dispatcher, the alias handler and the runners.
  TPathMapper PathMapper;
  // Static files held open for a moment between requests (swept by the connection housekeeping).
  TOpenFileCache OpenFiles;

  TCommandGetEvent OnCommandGet;
  TCommandOtherEvent OnCommandOther;
  TConnectionEvent OnConnect;
  TConnectionEvent OnDisconnect;
  TExceptionEvent OnException;
  THandledErrorEvent OnHandledError;

  // The listener. Time-outs and connection limits are in ConnectionSettings().
  void SetBinding(std::string ip, int port) { tcpServer_.SetBinding(std::move(ip), port); }
  platform::TcpServerSettings& ConnectionSettings() { return tcpServer_.Settings; }
  // Wraps every accepted socket (the TLS layer); set before activation.
  void SetTransportFactory(platform::TransportFactory factory) { tcpServer_.MakeTransport = std::move(factory); }
  // True when the listener speaks TLS (CGI programs see HTTPS=on).
  bool IsSecure = false;
  // Throws platform::NetError when the binding cannot be listened on.
  void SetActive(bool active);
  bool Active() const { return tcpServer_.Active(); }
  int ListeningPort() const { return tcpServer_.ListeningPort(); }
  const std::string& BindingIP() const { return tcpServer_.BindingIP(); }

  // One turn of the request loop on connection.
  platform::HandlerResult ExecuteRequest(platform::TcpConnection& connection);
  // Whether the connection's buffered bytes hold a whole request (the connection waits in its
  // event loop until they do); sends "100 Continue" when the client waits for it.
  platform::InputVerdict CheckInput(platform::TcpConnection& connection);

  // The file web.Resolved.Path with content type, ranges and the SSI hand-over (uServeFile).
  void ServeFile(TWebRequest& web);
  // Without the request: refused while an SSI processor is set, since it could not run.
  void ServeFile(platform::TcpConnection& connection, TQuorvelHTTPResponseInfo& response, const std::string& fileName);

 private:
  platform::HandlerResult AnswerUnreadableRequest(platform::TcpConnection& connection, const EHTTPRequestError& error);
  platform::HandlerResult AnswerWithStatus(platform::TcpConnection& connection, int responseNo);
  platform::HandlerResult AnswerWithErrorLine(platform::TcpConnection& connection);
  // A request that did not arrive whole in time: 408, written without waiting.
  void AnswerRequestTimeout(platform::TcpConnection& connection);
  platform::HandlerResult EndOnNetError(platform::TcpConnection& connection, const platform::NetError& error,
                                        bool requestBegun);
  void RunCommandGet(TWebRequest& web);
  void WriteResponse(platform::TcpConnection& connection, TQuorvelHTTPResponseInfo& response);
  void DiscardUnreadBody(TRequestBodySource& body) const;
  void ReportException(platform::TcpConnection* connection, const std::string& message) const;
  void ReportHandled(const std::exception& error) const;

  platform::TcpServer tcpServer_;
};

// A 500 answer in place of whatever a failed handler left: the message as text/plain.
void SetInternalError(TQuorvelHTTPResponseInfo& response, const std::string& message);

}  // namespace quorvel
