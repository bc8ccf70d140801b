/*
 * Runs a real TQuorvelHTTPServer on a loopback port and talks to it through a raw socket client,
 * so each test sees the exact bytes the request loop writes. The fixture wires an alias, a
 * resolver context and a dispatcher into the server before activating it. The dispatcher answers
 * /echo and /throw itself. Other paths go through the resolver, then to file serving, a listing, a
 * redirect or an error page. Tests pipeline requests, vary keep-alive and send malformed,
 * oversized, slow or large traffic, checking each answer and when the connection closes. One test
 * outside the fixture calls ServeFile directly over a connection pair.
 */
#include "web/uQuorvelHTTPServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "WebTestSupport.h"
#include "platform/Paths.h"
#include "web/uDirectoryListing.h"
#include "web/uQuorvelAliasHandler.h"
#include "web/uRequestPath.h"
#include "web/uResponseProcessor.h"
#include "web/uWebRequest.h"

namespace quorvel {
namespace {

using webtest::FixturePath;
using webtest::LoopbackHttpClient;
using webtest::THttpAnswer;

// A real server on a loopback port with a small dispatcher over the fixture tree: enough of the
// request path to exercise the loop the way the service's dispatcher does.
class QuorvelHTTPServerTest : public ::testing::Test {
 protected:
  // The /big alias points at the scratch folder so that tests can serve files written at run time.
  // Port 0 leaves the choice of a free port to the system, which ListeningPort reads back. All
  // handlers are set before SetActive.
  void Start() {
    aliases_.SetPathMapper(&server_.PathMapper);
    aliases_.LoadAliases({"/big=" + scratch_.Path()});
    context_.DocumentRoot = FixturePath("www");
    context_.Aliases = &aliases_;
    context_.DefaultDocuments = &defaultDocuments_;
    context_.Mapper = &server_.PathMapper;
    server_.DocumentRoot = FixturePath("www");
    server_.AliasHanlder = &aliases_;
    server_.OnCommandGet = [this](TWebRequest& web) { Dispatch(web); };
    server_.OnCommandOther = [this](platform::TcpConnection&, const std::string& command, const std::string&,
                                    const std::string&) {
      // The lock pairs with the one the test takes when it reads otherCommands_ at the end.
      std::lock_guard lock(mutex_);
      otherCommands_.push_back(command);
    };
    server_.SetBinding("127.0.0.1", 0);
    server_.SetActive(true);
  }

  void Dispatch(TWebRequest& web) {
    TQuorvelHTTPRequestInfo& request = web.Request;
    TQuorvelHTTPResponseInfo& response = web.Response;
    // Decided first, because ServeFile writes the header itself.
    response.SetCloseConnection(!keepAlive_);
    if (request.Document == "/echo") {
      response.ContentType = "text/plain";
      // The body of a POST shows up in FormParams, so /echo answers with the method, a space and
      // the body: "POST hello" for the continue test, and "GET " for a bare GET.
      response.ContentText = request.Command + " " + request.FormParams;
      return;
    }
    if (request.Document == "/throw") throw std::runtime_error("dispatcher failed <b>");
    KeepDocumentIfUtf8(request.Document);
    web.Resolved = ResolveRequestPath(request.Document, context_);
    const TRequestPath& path = web.Resolved;
    switch (path.Kind) {
      case TRequestPathKind::File:
        // ServeFile writes the header and body itself, so the dispatcher returns without touching
        // the response again.
        server_.ServeFile(web);
        return;
      case TRequestPathKind::Folder:
        DirectoryListing(web);
        return;
      case TRequestPathKind::FolderRedirect:
        response.SetResponseNo(302);
        response.Location = path.Location;
        return;
      case TRequestPathKind::Forbidden:
        response.SetResponseNo(403);
        response.ContentText = "denied";
        return;
      case TRequestPathKind::Missing:
        response.SetResponseNo(404);
        response.ContentText = "<html><body><h1>Not Found</h1></body></html>";
        return;
    }
  }

  LoopbackHttpClient Client() { return LoopbackHttpClient(server_.ListeningPort()); }

  webtest::ScratchFolder scratch_;
  TQuorvelHTTPServer server_;
  TQuorvelAliasHandler aliases_;
  std::vector<std::string> defaultDocuments_{"index.htm"};
  TRequestPathContext context_;
  // Atomic because tests change the value between requests while the dispatcher reads it when each
  // answer is built.
  std::atomic<bool> keepAlive_{false};
  std::mutex mutex_;
  std::vector<std::string> otherCommands_;
};

// Four requests sent in one write come back in order. ReadAnswer(true) reads a HEAD answer that
// has no body. The final 404 closes the connection even though keep-alive was chosen.
TEST_F(QuorvelHTTPServerTest, PipelinedRequestsWithHeadAnswersThatCarryNoBody) {
  keepAlive_ = true;
  Start();
  LoopbackHttpClient client = Client();
  client.Send(
      "GET /style.css HTTP/1.1\r\nHost: t\r\n\r\n"
      "HEAD /style.css HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /readme.txt HTTP/1.1\r\nHost: t\r\n\r\n"
      "HEAD /missing.htm HTTP/1.1\r\nHost: t\r\n\r\n");
  const THttpAnswer css = client.ReadAnswer();
  EXPECT_EQ(css.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(css.Header("Connection"), "keep-alive");
  EXPECT_EQ(css.Header("Content-Type"), "text/css");
  EXPECT_EQ(css.Header("Server"), "Quorvel");
  EXPECT_EQ(css.Body, "body { color: black; }\n");

  const THttpAnswer head = client.ReadAnswer(true);
  EXPECT_EQ(head.StatusLine, "HTTP/1.1 200 OK");
  // 23 is the length of the CSS body returned by the first GET, and HEAD reports it without
  // sending it.
  EXPECT_EQ(head.Header("Content-Length"), "23");

  const THttpAnswer readme = client.ReadAnswer();
  EXPECT_EQ(readme.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(readme.Body, "readme text");

  const THttpAnswer missing = client.ReadAnswer(true);
  EXPECT_EQ(missing.StatusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(missing.Header("Connection"), "close");
  EXPECT_EQ(missing.Header("Content-Length"), std::to_string(std::string("<html><body><h1>Not Found</h1></body></html>").size()));
  EXPECT_TRUE(client.ServerClosed());
}

TEST_F(QuorvelHTTPServerTest, KeepOrCloseAfterEachAnswer) {
  struct Case {
    bool keepAlive;
    std::string request;
    std::string connection;
    bool closed;
  };
  // A client's Connection: close, in any letter case, overrides the server's keep-alive. HTTP/1.0
  // closes unless the request asks for keep-alive.
  const Case cases[] = {
      {false, "GET /style.css HTTP/1.1\r\nHost: t\r\n\r\n", "close", true},
      {true, "GET /style.css HTTP/1.1\r\nHost: t\r\n\r\n", "keep-alive", false},
      {true, "GET /style.css HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "close", true},
      {true, "GET /echo HTTP/1.1\r\nHost: t\r\nConnection: Close\r\n\r\n", "close", true},
      {true, "GET /echo HTTP/1.0\r\n\r\n", "close", true},
      {true, "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
  };
  bool started = false;
  for (const Case& c : cases) {
    keepAlive_ = c.keepAlive;
    if (!started) Start();
    started = true;
    LoopbackHttpClient client = Client();
    // A second request behind the first shows whether the connection was kept.
    client.Send(c.request + "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
    const THttpAnswer first = client.ReadAnswer();
    EXPECT_EQ(first.Header("Connection"), c.connection) << c.request;
    if (c.closed) {
      EXPECT_TRUE(client.ServerClosed()) << c.request;
    } else {
      // The trailing request is a bare GET to /echo, so a kept connection answers "GET " followed
      // by nothing.
      EXPECT_EQ(client.ReadAnswer().Body, "GET ") << c.request;
    }
  }
}

TEST_F(QuorvelHTTPServerTest, ContinueThenTheBody) {
  keepAlive_ = true;
  Start();
  LoopbackHttpClient client = Client();
  client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // 25 bytes is exactly the interim status line plus its blank line. The body is sent only after
  // it has been read.
  EXPECT_EQ(client.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("hello");
  EXPECT_EQ(client.ReadAnswer().Body, "POST hello");

  // The chunks of 4 and 5 bytes, ended by the zero-size chunk, are joined into one body before the
  // echo.
  client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n");
  EXPECT_EQ(client.ReadAnswer().Body, "POST Wikipedia");
}

TEST_F(QuorvelHTTPServerTest, PostWithoutLengthIsReadUntilTheClientStopsSending) {
  keepAlive_ = true;
  Start();
  LoopbackHttpClient client = Client();
  // With neither Content-Length nor chunking, the body runs until the client closes its sending
  // side. The connection then cannot carry another request, so the answer says close.
  client.Send("POST /echo HTTP/1.1\r\nHost: t\r\n\r\nthe whole body");
  client.CloseSending();
  const THttpAnswer answer = client.ReadAnswer();
  EXPECT_EQ(answer.Body, "POST the whole body");
  EXPECT_EQ(answer.Header("Connection"), "close");
  EXPECT_TRUE(client.ServerClosed());
}

TEST_F(QuorvelHTTPServerTest, UnreadableRequestsEndTheConnection) {
  // The small limits let short requests exceed them: a 300-byte Cookie passes the 256-byte header
  // limit, and Content-Length 65 passes the 64-byte body limit.
  server_.Limits.MaxHeaderBytes = 256;
  server_.Limits.MaxBodyBytes = 64;
  Start();
  struct Case {
    std::string request;
    std::string answerStart;
  };
  // An empty answerStart means the connection closes without a byte, as for PUT, which goes to
  // OnCommandOther. Requests that cannot be parsed get only "HTTP ERROR". Each proper status
  // answer is checked below for Connection: close.
  const Case cases[] = {
      {"PUT /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", ""},
      {"GARBAGE\r\n\r\n", "HTTP ERROR\r\n"},
      {"GET / HTTP/1.1\r\nHost: t\r\nAuthorization: Negotiate abc\r\n\r\n", "HTTP ERROR\r\n"},
      {"GET /" + std::string(16384, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP ERROR\r\n"},
      {"GET / HTTP/1.1\r\nHost: t\r\nCookie: " + std::string(300, 'c') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 65\r\n\r\n", "HTTP/1.1 413 Request Entity To Long\r\n"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", "HTTP/1.1 400 Bad Request\r\n"},
      // RFC 9112 3.2: markup in a Host never reaches a page, and HTTP/1.1 names its host.
      {"GET /docs/ HTTP/1.1\r\nHost: h<i>\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /docs/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    LoopbackHttpClient client = Client();
    client.Send(c.request);
    const std::string all = client.ReadToClose();
    EXPECT_EQ(all.substr(0, c.answerStart.size()), c.answerStart) << c.request.substr(0, 60);
    if (c.answerStart.empty()) {
      EXPECT_EQ(all, "") << c.request.substr(0, 60);
    }
    if (c.answerStart.rfind("HTTP/1.1", 0) == 0) {
      EXPECT_NE(all.find("\r\nConnection: close\r\n"), std::string::npos) << c.request.substr(0, 60);
    }
  }
  std::lock_guard lock(mutex_);
  // Only PUT reached OnCommandOther. The rejected requests never got to a handler.
  EXPECT_EQ(otherCommands_, (std::vector<std::string>{"PUT"}));
}

TEST_F(QuorvelHTTPServerTest, ADispatcherErrorIsAPlainText500) {
  keepAlive_ = true;
  Start();
  LoopbackHttpClient client = Client();
  client.Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n");
  const THttpAnswer answer = client.ReadAnswer();
  // An exception from the dispatcher becomes a 500 with its message as plain text, markup
  // included. The connection closes although keep-alive was chosen.
  EXPECT_EQ(answer.StatusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(answer.Header("Content-Type"), "text/plain");
  EXPECT_EQ(answer.Body, "dispatcher failed <b>");
  EXPECT_EQ(answer.Header("Connection"), "close");
}

TEST_F(QuorvelHTTPServerTest, ARequestHeadThatTricklesTimesOut) {
  server_.Limits.RequestHeadTimeout = std::chrono::milliseconds(300);
  Start();
  LoopbackHttpClient client = Client();
  // The request head stops partway through the line, so once RequestHeadTimeout passes the server
  // answers 408 and closes.
  client.Send("GET / HT");
  const std::string all = client.ReadToClose();
  EXPECT_EQ(all.substr(0, 29), "HTTP/1.1 408 Request Timeout\r");
}

TEST_F(QuorvelHTTPServerTest, LargeFilesStreamWhole) {
  // 24 MiB plus 7 bytes, so the length is not a multiple of any power-of-two block size and a lost
  // tail shows as a mismatch.
  const std::string content = webtest::PatternBytes(24 * 1024 * 1024 + 7);
  scratch_.Write("large.bin", content);
  keepAlive_ = true;
  Start();
  LoopbackHttpClient client = Client();
  // The first request's upper-case name is corrected below the /big alias. The second asks for
  // everything from offset 1000 and gets a 206 with the tail.
  client.Send("GET /big/LARGE.BIN HTTP/1.1\r\nHost: t\r\n\r\nGET /big/large.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=1000-\r\n\r\n");
  const THttpAnswer whole = client.ReadAnswer();
  EXPECT_EQ(whole.Header("Content-Length"), std::to_string(content.size()));
  // EXPECT_TRUE on == keeps a failure from printing both strings of several megabytes.
  EXPECT_TRUE(whole.Body == content);
  const THttpAnswer tail = client.ReadAnswer();
  EXPECT_EQ(tail.StatusLine, "HTTP/1.1 206 Partial Content");
  EXPECT_TRUE(tail.Body == content.substr(1000));
}

TEST_F(QuorvelHTTPServerTest, ListingAndRedirectThroughTheLoop) {
  keepAlive_ = true;
  Start();
  LoopbackHttpClient client = Client();
  // /docs without a slash is redirected to /docs/. The listing's title shows the Host value as
  // sent, port included.
  client.Send("GET /docs HTTP/1.1\r\nHost: h\r\n\r\nGET /docs/ HTTP/1.1\r\nHost: h.example:8080\r\n\r\n");
  const THttpAnswer redirect = client.ReadAnswer();
  EXPECT_EQ(redirect.StatusLine, "HTTP/1.1 302 Moved Temporarily");
  EXPECT_EQ(redirect.Header("Location"), "/docs/");
  const THttpAnswer listing = client.ReadAnswer();
  EXPECT_EQ(listing.Header("Content-Type"), "text/html");
  EXPECT_NE(listing.Body.find("<title>h.example:8080 - /docs/</title>"), std::string::npos);
  EXPECT_NE(listing.Body.find("<a href=\"Guide.htm\">Guide.htm</a>"), std::string::npos);
}

// While SSIHandler is set, the plain ServeFile overload throws kPlainServeFileError. Clearing the
// handler lets the same call serve the file.
TEST(QuorvelHTTPServerPlainServeFileTest, RefusedWhileAnIncludeProcessorIsSet) {
  // The processor handles nothing, so only its presence in SSIHandler causes the refusal.
  class TNoProcessor final : public TResponseProcessor {
   public:
    bool IsHandled(std::string_view) const override { return false; }
    void ProcessResponse(const TQuorvelHTTPRequestInfo&, TQuorvelHTTPResponseInfo&) override {}
    void ServeFileThroughSSI(TWebRequest&) override {}
  } processor;
  TQuorvelHTTPServer server;
  server.SSIHandler = &processor;
  webtest::TConnectionPair pair;
  TQuorvelHTTPResponseInfo response(pair.Connection.get());
  try {
    server.ServeFile(*pair.Connection, response, FixturePath("www/style.css"));
    ADD_FAILURE() << "served";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), TQuorvelHTTPServer::kPlainServeFileError);
  }
  server.SSIHandler = nullptr;
  server.ServeFile(*pair.Connection, response, FixturePath("www/style.css"));
  std::string raw = pair.Finish();
  EXPECT_EQ(webtest::TakeAnswer(raw).Body, "body { color: black; }\n");
}

}  // namespace
}  // namespace quorvel
