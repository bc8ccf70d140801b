#include "web/uQuorvelHTTPServer.h"

#include <chrono>

#include "platform/Strings.h"
#include "platform/TcpConnection.h"
#include "platform/CoarseClock.h"
#include "web/uHTTPConnectionInput.h"
#include "web/uHTTPRequestFraming.h"
#include "web/uHTTPRequestParser.h"
#include "web/uHTTPResponseWriter.h"
#include "web/uResponseProcessor.h"
#include "web/uServeFile.h"
#include "web/uWebRequest.h"

namespace quorvel {
namespace {

constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr char kRefusalAnswer[] =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: text/plain\r\n"
    "Content-Length: 19\r\n\r\nService Unavailable";
// Read ahead of a request beyond its head and in-memory body: chunk lines of a chunked body.
constexpr size_t kFramingAllowance = 64 * 1024;

// A request that has partly arrived, kept on its connection between looks at the input.
struct TRequestInProgress final : platform::ConnectionContext {
  explicit TRequestInProgress(const THTTPRequestFraming& scan) : Framing(scan) {}
  THTTPRequestFraming Framing;
  bool ContinueSent = false;
};

}  // namespace

void SetInternalError(TQuorvelHTTPResponseInfo& response, const std::string& message) {
  response.SetResponseNo(500);
  response.ContentType = "text/plain";
  response.ContentText = message;
  response.ContentStream.reset();
  response.ContentLength = -1;
  response.Location.clear();
  response.LastModified.reset();
  response.CustomHeaders.Clear();
  response.Cookies.clear();
  response.RequireClose();
}

TQuorvelHTTPServer::TQuorvelHTTPServer() { tcpServer_.Settings.RefusalMessage = kRefusalAnswer; }

TQuorvelHTTPServer::~TQuorvelHTTPServer() {
  try {
    tcpServer_.SetActive(false);
  } catch (...) {
    // Closing down: nothing left to tell.
  }
}

void TQuorvelHTTPServer::SetActive(bool active) {
  if (active && !tcpServer_.Active()) {
    tcpServer_.OnExecute = [this](platform::TcpConnection& connection) { return ExecuteRequest(connection); };
    tcpServer_.OnInput = [this](platform::TcpConnection& connection) { return CheckInput(connection); };
    tcpServer_.OnRequestTimeout = [this](platform::TcpConnection& connection) { AnswerRequestTimeout(connection); };
    tcpServer_.Settings.MaxBufferedInput =
        Limits.MaxRequestLineBytes + Limits.MaxHeaderBytes + Limits.MaxInMemoryBodyBytes + kFramingAllowance;
    tcpServer_.OnConnect = [this](platform::TcpConnection& connection) {
      if (OnConnect) OnConnect(connection);
    };
    tcpServer_.OnDisconnect = [this](platform::TcpConnection& connection) {
      if (OnDisconnect) OnDisconnect(connection);
    };
    tcpServer_.OnException = [this](platform::TcpConnection* connection, const std::string& message) {
      ReportException(connection, message);
    };
    tcpServer_.OnHousekeeping = [this] { OpenFiles.Sweep(); };
  }
  tcpServer_.SetActive(active);
  if (!active) OpenFiles.Clear();
}

void TQuorvelHTTPServer::ReportException(platform::TcpConnection* connection, const std::string& message) const {
  if (!OnException) return;
  try {
    OnException(connection, message);
  } catch (...) {
    // A failing log must not take the connection thread with it.
  }
}

void TQuorvelHTTPServer::ReportHandled(const std::exception& error) const {
  if (!OnHandledError) return;
  try {
    OnHandledError(error);
  } catch (...) {
  }
}

platform::InputVerdict TQuorvelHTTPServer::CheckInput(platform::TcpConnection& connection) {
  const auto now = platform::CoarseSteadyNow();
  auto* progress = dynamic_cast<TRequestInProgress*>(connection.Context());
  if (progress == nullptr) {
    // Most requests arrive whole: their scan needs nothing kept.
    THTTPRequestFraming framing(Limits);
    if (framing.Scan(connection.BufferedInput(), now)) return {true, {}};
    auto kept = std::make_unique<TRequestInProgress>(framing);
    progress = kept.get();
    connection.SetContext(std::move(kept));
  } else if (progress->Framing.Scan(connection.BufferedInput(), now)) {
    return {true, {}};
  }
  if (progress->Framing.WantsContinue() && !progress->ContinueSent) {
    connection.Write(kContinueAnswer);
    progress->ContinueSent = true;
  }
  return {false, progress->Framing.Deadline()};
}

void TQuorvelHTTPServer::AnswerRequestTimeout(platform::TcpConnection& connection) {
  ReportException(&connection, "request not received in time");
  AnswerWithStatus(connection, 408);
}

platform::HandlerResult TQuorvelHTTPServer::ExecuteRequest(platform::TcpConnection& connection) {
  // 1.-9. Read the request, which has arrived whole unless its body is streamed; a large body
  // stays on the connection (the input outlives the request that reads from it).
  bool continueSent = false;
  if (connection.Context() != nullptr) {
    if (const auto* progress = dynamic_cast<const TRequestInProgress*>(connection.Context()))
      continueSent = progress->ContinueSent;
    connection.SetContext(nullptr);
  }
  THTTPConnectionInput input(connection, Limits);
  TQuorvelHTTPRequestInfo request;
  request.RemoteIP = connection.PeerIP();
  TRequestReadResult read = TRequestReadResult::Request;
  try {
    TRequestReadOptions options{Limits, [&connection, continueSent] {
                                  if (!continueSent) connection.Write(kContinueAnswer);
                                }};
    options.StreamLargeBodies = true;
    read = ReadRequest(input, options, request);
  } catch (const EHTTPRequestError& error) {
    return AnswerUnreadableRequest(connection, error);
  } catch (const platform::NetError& error) {
    return EndOnNetError(connection, error, true);
  }
  if (read == TRequestReadResult::OtherCommand) {
    // Nothing after the request line was read, so the connection cannot carry another request.
    try {
      if (OnCommandOther) OnCommandOther(connection, request.Command, request.Target, request.Version);
    } catch (const std::exception& error) {
      ReportException(&connection, error.what());
    }
    return platform::HandlerResult::Close;
  }

  // 10. The response. A body streamed from the connection may be left partly unread by whoever
  // serves the request, so the connection carries no further request.
  TQuorvelHTTPResponseInfo response(&connection);
  response.HeadOnly = request.IsHead();
  const bool bodyOnConnection = request.BodySource != nullptr && request.BodySource->ReadsFromConnection();
  if (request.ClientWantsClose() || request.BodyEndedByClose || bodyOnConnection) response.RequireClose();
  if (!Trim(ServerSoftware).empty()) response.Server = ServerSoftware;

  try {
    // 11.-12. The dispatcher and the server-side includes.
    TWebRequest web(connection, request, response);
    RunCommandGet(web);
    // 13.-15. Write, then keep or close.
    WriteResponse(connection, response);
  } catch (const EHTTPRequestError& error) {
    // The streamed body broke a limit (or stalled) while it was being served.
    if (!response.HeaderHasBeenWritten) return AnswerUnreadableRequest(connection, error);
    ReportException(&connection, error.what());
    return platform::HandlerResult::Close;
  } catch (const platform::NetError& error) {
    return EndOnNetError(connection, error, false);
  } catch (const std::exception& error) {
    ReportException(&connection, error.what());
    return platform::HandlerResult::Close;
  }
  if (bodyOnConnection) DiscardUnreadBody(*request.BodySource);
  return response.CloseConnection() ? platform::HandlerResult::Close : platform::HandlerResult::KeepOpen;
}

// Closing with unread bytes in the socket's receive queue makes the kernel send a reset, which
// can destroy the answer before the client has read it; so what is left of the body is read
// first, within the body's own limits and time-outs.
void TQuorvelHTTPServer::DiscardUnreadBody(TRequestBodySource& body) const {
  if (body.Finished()) return;
  try {
    body.Discard();
  } catch (const std::exception&) {
    // The client is gone or too slow: the connection closes all the same.
  }
}

void TQuorvelHTTPServer::RunCommandGet(TWebRequest& web) {
  TQuorvelHTTPResponseInfo& response = web.Response;
  try {
    if (OnCommandGet) OnCommandGet(web);
    if (SSIHandler != nullptr && !response.HeaderHasBeenWritten && SSIHandler->IsHandled(response.ContentType))
      SSIHandler->ProcessResponse(web.Request, response);
  } catch (const platform::NetError&) {
    throw;
  } catch (const EHTTPRequestError&) {
    throw;
  } catch (const std::exception& error) {
    // Once a handler has started the answer on the wire, no other answer can follow.
    if (response.HeaderHasBeenWritten) throw;
    SetInternalError(response, error.what());
    ReportHandled(error);
  }
}

void TQuorvelHTTPServer::WriteResponse(platform::TcpConnection& connection, TQuorvelHTTPResponseInfo& response) {
  const bool hasBody = !response.ContentText.empty() || response.ContentStream != nullptr;
  if (response.HeaderHasBeenWritten) {
    if (hasBody) response.WriteContent();
    return;
  }
  // The loop writes exactly this body, so that is the length, whatever a handler announced. A HEAD
  // answer announces what a GET would get.
  if (!response.HeadOnly || response.ContentLength < 0) response.ContentLength = response.BodySize();
  connection.OpenWriteBuffer();
  response.WriteHeader();
  if (hasBody) response.WriteContent();
  connection.CloseWriteBuffer();
}

platform::HandlerResult TQuorvelHTTPServer::AnswerUnreadableRequest(platform::TcpConnection& connection,
                                                                    const EHTTPRequestError& error) {
  ReportException(&connection, error.what());
  if (error.AnswersWithErrorLine()) return AnswerWithErrorLine(connection);
  return AnswerWithStatus(connection, error.Status());
}

platform::HandlerResult TQuorvelHTTPServer::AnswerWithStatus(platform::TcpConnection& connection, int responseNo) {
  TQuorvelHTTPResponseInfo response(&connection);
  response.SetResponseNo(responseNo);
  response.RequireClose();
  response.ContentType = "text/plain";
  response.ContentText = response.ResponseText;
  if (!Trim(ServerSoftware).empty()) response.Server = ServerSoftware;
  try {
    WriteResponse(connection, response);
  } catch (const platform::NetError&) {
    // The client is gone; closing is all that is left.
  }
  // The connection layer keeps reading what the client still sends for a moment before the
  // socket closes, so the answer is not destroyed by a reset.
  return platform::HandlerResult::Close;
}

platform::HandlerResult TQuorvelHTTPServer::AnswerWithErrorLine(platform::TcpConnection& connection) {
  try {
    connection.WriteLn(kErrorLine);
  } catch (const platform::NetError&) {
  }
  return platform::HandlerResult::Close;
}

platform::HandlerResult TQuorvelHTTPServer::EndOnNetError(platform::TcpConnection& connection,
                                                          const platform::NetError& error, bool requestBegun) {
  if (error.IsConnectionReset()) return platform::HandlerResult::Close;
  switch (error.kind) {
    case platform::NetErrorKind::SocketError:
      ReportException(&connection, error.what());
      return platform::HandlerResult::Close;
    case platform::NetErrorKind::Timeout:
      if (requestBegun) return AnswerWithStatus(connection, 408);
      ReportException(&connection, error.what());
      return platform::HandlerResult::Close;
    case platform::NetErrorKind::ClosedGracefully:
    case platform::NetErrorKind::Other:
      // The request ended early or broke a limit of the connection.
      if (requestBegun) return AnswerWithErrorLine(connection);
      ReportException(&connection, error.what());
      return platform::HandlerResult::Close;
  }
  return platform::HandlerResult::Close;
}

void TQuorvelHTTPServer::ServeFile(TWebRequest& web) { quorvel::ServeFile(web, TFileServing{MimeTable, SSIHandler}); }

void TQuorvelHTTPServer::ServeFile(platform::TcpConnection& connection, TQuorvelHTTPResponseInfo& response,
                                   const std::string& fileName) {
  if (SSIHandler != nullptr) throw std::runtime_error(std::string(kPlainServeFileError));
  TQuorvelHTTPRequestInfo noRequest;
  TWebRequest web(connection, noRequest, response);
  web.Resolved.Path = fileName;
  quorvel::ServeFile(web, TFileServing{MimeTable});
}

}  // namespace quorvel
