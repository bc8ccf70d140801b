// The real program serving a throw-away project folder, spoken to over loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "../app/ProjectFolderFixture.h"

namespace quorvel::testing {
namespace {

// One parsed answer: the numeric status, the header block from the status line through the CRLF
// that ends the last field, and the body.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  // Searches for "\r\n" followed by the text, so only the start of a field line can match, never
  // the status line; the match is case-sensitive and works as a prefix, so "Location: /docs/" also
  // matches a longer value.
  bool Has(const std::string& header) const { return head.find("\r\n" + header) != std::string::npos; }
};

// A client connection that can carry several requests.
class Client {
 public:
  // Connects at once to the loopback address; a failed connect only clears connected_, and later
  // calls still use the same descriptor.
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }

  // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE; a short or failed send
  // fails the test right here.
  void Send(const std::string& data) { ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), (ssize_t)data.size()); }

  // One response; a body that is neither chunked nor announced by Content-Length runs to the
  // close. (A CGI answer still coming after a moment is sent chunked.)
  Reply Read(bool headRequest = false) {
    Reply reply;
    size_t end;
    // Bytes past the header block stay in buffer_, so a second pipelined answer is still there for
    // the next Read; a header that never completes returns a Reply with status 0.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return reply;
    reply.head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    // The status is the three characters after "HTTP/1.1 ", e.g. 302 from "HTTP/1.1 302 Found".
    reply.status = std::stoi(reply.head.substr(9, 3));
    size_t at = reply.head.find("Content-Length: ");
    // A HEAD answer announces a Content-Length but sends no body, so reading one here would
    // swallow the next answer's bytes.
    if (headRequest) return reply;
    if (reply.Has("Transfer-Encoding: chunked")) {
      reply.body = ReadChunkedBody();
    } else if (at != std::string::npos) {
      // Offset 16 skips "Content-Length: " and stoul stops at the CR; only this exact spelling of
      // the field is found.
      size_t length = std::stoul(reply.head.substr(at + 16));
      while (buffer_.size() < length && Fill()) {
      }
      reply.body = buffer_.substr(0, length);
      // If the connection ended early, the body is shorter than announced and the erase removes
      // only what arrived.
      buffer_.erase(0, std::min(length, buffer_.size()));
    } else {
      // Reads until the server closes or until 5 seconds pass with nothing arriving.
      while (Fill()) {
      }
      reply.body = std::move(buffer_);
    }
    return reply;
  }

  std::string ReadChunkedBody() {
    std::string body;
    for (;;) {
      size_t lineEnd;
      while ((lineEnd = buffer_.find("\r\n")) == std::string::npos)
        if (!Fill()) return body;
      // Each chunk is a hex size line, the data and a CRLF; e.g. "5\r\nhello\r\n" appends "hello"
      // and drops all 10 bytes.
      const size_t size = std::stoul(buffer_.substr(0, lineEnd), nullptr, 16);
      // Waits for the whole chunk plus its CRLF; a connection that ends mid-chunk returns the body
      // so far.
      while (buffer_.size() < lineEnd + 2 + size + 2)
        if (!Fill()) return body;
      body.append(buffer_, lineEnd + 2, size);
      buffer_.erase(0, lineEnd + 2 + size + 2);
      if (size == 0) return body;  // no trailer fields from this server
    }
  }

  // True when the server closed the connection (nothing more arrives).
  bool ClosedByServer() {
    // Waits up to 3 seconds; no event within that time counts as still open.
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, 3000) <= 0) return false;
    char c;
    // MSG_PEEK leaves a pending byte in the socket; only a zero-length read, the orderly close,
    // yields true, so waiting data also yields false.
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }

 private:
  bool Fill() {
    pollfd wait{fd_, POLLIN, 0};
    // The 5-second bound makes a silent server end a read instead of hanging the test; the result
    // is also false on close or error.
    if (::poll(&wait, 1, 5000) <= 0) return false;
    char chunk[65536];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(got));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// One request on a fresh connection with no Connection field; the answer's own framing ends the
// read, and the destructor closes the socket.
Reply Get(int port, const std::string& target, const std::string& host = "127.0.0.1") {
  Client client(port);
  client.Send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  return client.Read();
}

class WebServerTest : public ::testing::Test {
 protected:
  // The ini keeps the ##QUORVEL_PATH## markers for the program to fill in; FindFreePort=1 lets it
  // move off 18080, so the real port is read back from the PID file. secret.txt lies beside the
  // document root, outside www, for the traversal cases.
  void StartServer(const std::string& extra = "") {
    project.WriteIni("[Main]\r\nProjectID=web-" + std::to_string(::getpid()) +
                     "\r\nPIDFile=##QUORVEL_PATH##\\app.pid\r\n[WebServer]\r\nStart=1\r\nPort=18080\r\nFindFreePort=1\r\n"
                     "LogLevel=2\r\nLogPath=##QUORVEL_PATH##\\web.log\r\n" + extra);
    WriteFile(project.Folder() / "www/docs/readme.txt", "hello");
    WriteFile(project.Folder() / "www/docs/Mixed Case.TXT", "mixed");
    WriteFile(project.Folder() / "secret.txt", "beside the root");
    run.emplace(project.Start());
    port = WaitForPublishedPort(project.Folder() / "app.pid");
    // An ASSERT inside a void helper returns only from this helper; the calling test carries on.
    ASSERT_GT(port, 0);
  }
  void TearDown() override { EXPECT_EQ(EndCleanly(run), 0); }
  std::string Log() const { return ReadFile(project.Folder() / "web.log"); }

  TestHome home;
  ProjectFolder project{home, "site"};
  std::optional<ProgramRun> run;
  int port = 0;
};

TEST_F(WebServerTest, TableOfRequests) {
  StartServer();
  struct Case {
    std::string target;
    int status;
    std::string location;
    std::string body;
  };
  // A folder named without its slash redirects to the slash form, names match regardless of case,
  // %20 is decoded, and both a literal ".." and an encoded "..%2f" that leave the root give 403.
  // An empty location or body is not checked.
  const Case cases[] = {
      {"/", 200, "", "<h1>test</h1>\n"},
      {"/docs", 302, "/docs/", ""},
      {"/docs/readme.txt", 200, "", "hello"},
      {"/DOCS/README.TXT", 200, "", "hello"},
      {"/docs/mixed%20case.txt", 200, "", "mixed"},
      {"/docs/missing.txt", 404, "", ""},
      {"/../secret.txt", 403, "", ""},
      {"/docs/..%2f..%2fsecret.txt", 403, "", ""},
      {"/%E9", 302, "/", ""},
  };
  for (const auto& test : cases) {
    Reply reply = Get(port, test.target);
    EXPECT_EQ(reply.status, test.status) << test.target << "\n" << reply.head;
    if (!test.location.empty()) {
      EXPECT_TRUE(reply.Has("Location: " + test.location)) << test.target << reply.head;
    }
    if (!test.body.empty()) {
      EXPECT_EQ(reply.body, test.body) << test.target;
    }
  }
}

TEST_F(WebServerTest, KeepAliveOnlyWhereTheSettingAppliesAndHeadHasNoBody) {
  StartServer("Disconnect=0\r\n");
  Client client(port);
  // Both requests go out in one send, so the server must answer them in order on the same
  // kept-alive connection.
  client.Send("HEAD /docs/readme.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /docs/readme.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  // Read(true) stops after the header block; the GET answer stays buffered for the next Read.
  Reply head = client.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.Has("Content-Length: 5"));
  Reply get = client.Read();
  EXPECT_EQ(get.body, "hello");
  EXPECT_TRUE(get.Has("Connection: keep-alive"));
  client.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.Read().status, 404);
  // ClosedByServer gives the server at most 3 seconds to close.
  EXPECT_TRUE(client.ClosedByServer()) << "a 404 without a file closes the connection";
}

TEST_F(WebServerTest, ControlUrlsAnswerOnlyTheLocalBrowser) {
  StartServer();
  // The Host field decides what counts as the local browser: a foreign host gets 403 even over
  // loopback.
  EXPECT_EQ(Get(port, "/quorvel/shutdown", "evil.example").status, 403);
  // The start URL answers 204 either way; the refusal shows only in the log, and the program keeps
  // running.
  EXPECT_EQ(Get(port, "/quorvel/start?file=/bin/sh", "localhost").status, 204);
  EXPECT_TRUE(WaitFor([&] { return Log().find("Start refused") != std::string::npos; }))
      << "a file outside the project is never opened";
  EXPECT_FALSE(run->Ended());

  // The path is matched regardless of case, and a Host that carries the port still counts as
  // local.
  Reply shutdown = Get(port, "/QUORVEL/SHUTDOWN", "localhost:" + std::to_string(port));
  EXPECT_EQ(shutdown.status, 200);
  EXPECT_NE(shutdown.body.find("Quorvel is shutting down."), std::string::npos);
  EXPECT_EQ(run->Wait(std::chrono::seconds(10)), 0) << "the shutdown URL ends the program";
  // A clean end also removes the PID file.
  EXPECT_FALSE(fs::exists(project.Folder() / "app.pid"));
}

TEST_F(WebServerTest, IdleTimeOutEndsTheProgramAfterTheLastRequest) {
  StartServer("[Shutdown]\r\nShutDownOnTimeOut=1\r\nTimeOut=1500\r\n");
  // Each 700 ms pause is shorter than TimeOut=1500, so the program can end only once the requests
  // stop.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Get(port, "/").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_FALSE(run->Ended()) << "each request restarts the time-out";
  }
  EXPECT_EQ(run->Wait(std::chrono::seconds(10)), 0);
  EXPECT_NE(Log().find("Automatic showdown has been started."), std::string::npos);
}

TEST_F(WebServerTest, PhpPagesRunThroughTheConfiguredInterpreterAndTheQueryNeverBecomesOptions) {
  if (!fs::exists("/usr/bin/php-cgi")) GTEST_SKIP() << "php-cgi is not installed";
  WriteFile(project.Folder() / "www/hello.php", "<?php echo 'hi ', htmlspecialchars($_GET['n'] ?? ''), '|', ini_get('allow_url_include') ? 'on' : 'off';");
  WriteFile(project.Folder() / "www/docs/info/index.php", "<?php echo $_SERVER['PATH_INFO'] ?? 'none';");
  // [CGI0] maps the .php extension to the interpreter, with the script path as its one parameter.
  StartServer("[CGI0]\r\nPath=/usr/bin/php-cgi\r\nExtensions=.php\r\nParams=\"%s\"\r\n");
  EXPECT_EQ(Get(port, "/hello.php?n=you").body, "hi you|off");
  // Queries that begin with a dash must not become interpreter options: the page still runs, shows
  // no source, and allow_url_include stays off.
  Reply source = Get(port, "/hello.php?-s");
  EXPECT_EQ(source.status, 200);
  EXPECT_EQ(source.body.find("<?php"), std::string::npos) << "the query must not reach php-cgi as -s";
  EXPECT_EQ(Get(port, "/hello.php?-d+allow_url_include%3d1").body, "hi |off");
  // The path after the script name reaches the script as PATH_INFO.
  EXPECT_EQ(Get(port, "/docs/info/index.php/extra/path").body, "/extra/path");
}

// The project's "mimetypes.ini" replaces the built-in table; without it the built-in table serves
// and the user is told (the log, and the error box, which headless also reaches the log).
TEST_F(WebServerTest, TheProjectsMimeTypesFileReplacesTheBuiltInTableAndItsAbsenceIsReported) {
  StartServer();
  EXPECT_TRUE(Get(port, "/docs/readme.txt").Has("Content-Type: text/plain"));
  // The missing file is named in the log by its full path in the project folder.
  const std::string missing = "unable to load the MimeTypes file: " + (project.Folder() / "mimetypes.ini").string();
  EXPECT_TRUE(WaitFor([&] { return Log().find(missing) != std::string::npos; })) << Log();
  EXPECT_TRUE(WaitFor([&] { return Log().find("Message box \"Error\": The MIME types file") != std::string::npos; }));
  // Ends the first run here so the second StartServer can reuse run; web.log is removed so that
  // the check below sees only the second run.
  EXPECT_EQ(EndCleanly(run), 0);

  // A one-entry table: .txt is the only extension it maps.
  WriteFile(project.Folder() / "mimetypes.ini", "; the project's own\n.txt=text/x-project\n");
  fs::remove(project.Folder() / "web.log");
  StartServer();
  EXPECT_TRUE(Get(port, "/docs/readme.txt").Has("Content-Type: text/x-project"));
  EXPECT_EQ(Log().find("unable to load the MimeTypes file"), std::string::npos) << Log();
}

TEST_F(WebServerTest, BusyPortIsSkippedAndPublished) {
  // Occupy the first port of the search.
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(18080);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SO_REUSEADDR lets the bind succeed even while old connections on 18080 linger; if something
  // else holds the port, held stays false and only the answer is checked.
  bool held = ::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(blocker, 1) == 0;
  StartServer();
  if (held) {
    // The published port has to lie above the one held here.
    EXPECT_GT(port, 18080);
  }
  EXPECT_EQ(Get(port, "/").status, 200);
  ::close(blocker);
}

}  // namespace
}  // namespace quorvel::testing
