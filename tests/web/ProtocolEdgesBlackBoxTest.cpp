// The real program at the edges of the protocol, spoken to over loopback sockets with exact bytes:
// the Host field (RFC 9112 3.2), redirects and links the server builds itself (they never name
// another host), and the header block a CGI program writes (RFC 9112 5.2, RFC 3875 6.3).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../app/ProjectFolderFixture.h"
#include "WebTestSupport.h"

namespace quorvel::testing {
namespace {

constexpr const char* kPerl = "/usr/bin/perl";

// One answer as it came over the wire: the head kept whole (so a field line can be looked for
// as sent), the body by Content-Length, chunked, or up to the close.
struct TWire {
  int Status = 0;
  std::string Head;  // status line and field lines, each ending with CR LF
  std::string Body;
  webtest::THttpAnswer Http;

  std::string Field(const std::string& name) const { return Http.Header(name); }
  // A field line exactly as sent, at the start of a line.
  bool HasLine(const std::string& line) const { return Head.find("\r\n" + line + "\r\n") != std::string::npos; }
};

std::string Dechunk(std::string data) {
  std::string body;
  for (;;) {
    const size_t lineEnd = data.find("\r\n");
    if (lineEnd == std::string::npos) return body;
    const size_t size = std::stoul(data.substr(0, lineEnd), nullptr, 16);
    if (size == 0) return body;
    body += data.substr(lineEnd + 2, size);
    data.erase(0, lineEnd + 2 + size + 2);
  }
}

// Sends the bytes and reads to the server's close: every request here ends its connection.
TWire Exchange(int port, const std::string& raw) {
  webtest::LoopbackHttpClient client(port);
  client.Send(raw);
  std::string all = client.ReadToClose();
  TWire wire;
  const size_t headEnd = all.find("\r\n\r\n");
  if (headEnd == std::string::npos || all.size() < 12) {
    wire.Head = all;
    return wire;
  }
  wire.Head = all.substr(0, headEnd + 2);
  wire.Status = std::stoi(all.substr(9, 3));
  std::string rest = all;
  wire.Http = webtest::TakeAnswer(rest, true);
  if (SameText(wire.Field("Transfer-Encoding"), "chunked")) {
    wire.Body = Dechunk(rest);
  } else if (wire.Http.Has("Content-Length")) {
    wire.Body = rest.substr(0, std::stoul(wire.Field("Content-Length")));
  } else {
    wire.Body = rest;
  }
  return wire;
}

TWire Get(int port, const std::string& target, const std::string& host = "localhost") {
  return Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
}

class ProtocolEdgesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("www/docs/readme.txt", "hello");
    // Awkward on purpose: a folder whose name is a host, so "//evil.example" names something here.
    Write("www/evil.example/sub/note.txt", "note");
    Write("www/rewrite.ini",
          "RewriteRule ^go/(.*)$ /$1 [R=302,L]\r\n"
          "RewriteRule ^away$ https://example.org/landing [R=301,L]\r\n"
          "RewriteRule ^seen-host$ /seen/%{HTTP_HOST} [R=302,L]\r\n");
    // Prints what the program was told about the host.
    Write("www/host.pl",
          "binmode STDOUT;\n"
          "print \"Content-Type: text/plain\\r\\n\\r\\n\", $ENV{HTTP_HOST} // '-', '|', $ENV{SERVER_NAME} // '-';\n");
    // Its output is the request body, byte for byte (header block included).
    Write("www/raw.pl", ReadFile(fs::path(QUORVEL_SOURCE_DIR) / "tests/web/cgi_fixtures/raw.pl"));
    project.WriteIni("[Main]\r\nProjectID=edges-" + std::to_string(::getpid()) +
                     "\r\nPIDFile=##QUORVEL_PATH##\\app.pid\r\n[WebServer]\r\nStart=1\r\nPort=18680\r\nFindFreePort=1\r\n"
                     "Disconnect=1\r\nDirectoryListing=1\r\nRewriteEngine.Start=1\r\nLogLevel=2\r\n"
                     "LogPath=##QUORVEL_PATH##\\web.log\r\n"
                     "[CGI0]\r\nPath=" + std::string(kPerl) + "\r\nExtensions=.pl\r\nParams=\"%s\"\r\n");
    run.emplace(project.Start());
    port = WaitForPublishedPort(project.Folder() / "app.pid");
    ASSERT_GT(port, 0);
  }
  void TearDown() override { EXPECT_EQ(EndCleanly(run), 0); }
  void Write(const std::string& relative, const std::string& content) const {
    WriteFile(project.Folder() / relative, content);
  }
  // The log is written by its own thread: a line may follow the answer by a moment.
  bool Logged(const std::string& text) const {
    return WaitFor([&] { return ReadFile(project.Folder() / "web.log").find(text) != std::string::npos; });
  }
  // The program's output is exactly these bytes.
  TWire CGIOutput(const std::string& output) const {
    return Exchange(port, "POST /raw.pl HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(output.size()) + "\r\n\r\n" + output);
  }

  TestHome home;
  ProjectFolder project{home, "site"};
  std::optional<ProgramRun> run;
  int port = 0;
};

// RFC 9112 3.2: an HTTP/1.1 request names its host in exactly one valid Host field; no request
// has two or an invalid one. HTTP/1.0 may leave it out.
TEST_F(ProtocolEdgesTest, HostFieldIsCheckedAndARefusalLogged) {
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: my_app.local\r\n\r\n", 200},
      {"GET / HTTP/1.0\r\n\r\n", 200},
      {"GET / HTTP/1.0\r\nHost:\r\n\r\n", 200},
      {"GET http://localhost/ HTTP/1.0\r\n\r\n", 200},
      {"GET http://localhost/ HTTP/1.1\r\nHost: other.example\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", 400},
      {"GET http://localhost/ HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nHost: a.example\r\nhost: b.example\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n .evil.example\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: evil.example/x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: user@localhost\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: localhost:99999\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: <b>\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a'b.example\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: ex%41mple.org\r\n\r\n", 400},
      {"GET http://u@localhost/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 400},
  };
  for (const Case& c : cases) {
    const TWire wire = Exchange(port, c.request);
    EXPECT_EQ(wire.Status, c.status) << c.request << "\n" << wire.Head;
  }
  for (const std::string reason : {"Exception missing Host header", "Exception empty Host header",
                                   "Exception duplicate Host header", "Exception invalid Host header",
                                   "Exception invalid host in the request target"})
    EXPECT_TRUE(Logged(reason)) << reason;
}

// What programs, rules and pages see is the checked host: an absolute-form target's authority
// replaces the Host field (RFC 9112 3.2.2).
TEST_F(ProtocolEdgesTest, RulesAndListingsSeeTheCheckedHost) {
  const TWire rewritten = Exchange(port, "GET http://abs.example/seen-host HTTP/1.1\r\nHost: other.example\r\n\r\n");
  EXPECT_EQ(rewritten.Status, 302);
  EXPECT_EQ(rewritten.Field("Location"), "/seen/abs.example");

  const TWire listing = Exchange(port, "GET http://abs.example/docs/ HTTP/1.1\r\nHost: other.example\r\n\r\n");
  EXPECT_EQ(listing.Status, 200);
  EXPECT_NE(listing.Body.find("<title>abs.example - /docs/</title>"), std::string::npos) << listing.Body;
}

TEST_F(ProtocolEdgesTest, ProgramsSeeTheCheckedHost) {
  if (!fs::exists(kPerl)) GTEST_SKIP() << "perl is not installed";
  const std::string local = "localhost:" + std::to_string(port);
  struct Case {
    std::string request;
    std::string body;  // HTTP_HOST|SERVER_NAME
  };
  const Case cases[] = {
      {"GET /host.pl HTTP/1.1\r\nHost: " + local + "\r\n\r\n", local + "|localhost"},
      {"GET http://abs.example:81/host.pl HTTP/1.1\r\nHost: other.example\r\n\r\n", "abs.example:81|abs.example:81"},
      {"GET http://abs.example/host.pl HTTP/1.0\r\n\r\n", "abs.example|abs.example"},
      {"GET /host.pl HTTP/1.0\r\n\r\n", "|"},
  };
  for (const Case& c : cases) {
    const TWire wire = Exchange(port, c.request);
    EXPECT_EQ(wire.Status, 200) << c.request << "\n" << wire.Head;
    EXPECT_EQ(wire.Body, c.body) << c.request;
  }
}

// Security: every Location the server builds itself is a path of this site, whatever "//", "\",
// encoded slashes or dot segments the request or a page's parameter brought; only a rule whose
// substitution the packager wrote with a scheme and host leaves the site.
TEST_F(ProtocolEdgesTest, RedirectsTheServerBuildsStayOnThisSite) {
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  const Case cases[] = {
      // The folder redirect ("Object Moved").
      {"/docs", 302, "/docs/"},
      {"//evil.example", 302, "/evil.example/"},
      {"///evil.example", 302, "/evil.example/"},
      {"/%2F/evil.example", 302, "/evil.example/"},
      {"/%5Cevil.example", 302, "/evil.example/"},
      {"/\\evil.example", 302, "/evil.example/"},
      {"/\\/evil.example", 302, "/evil.example/"},
      {"/docs/..//evil.example", 302, "/evil.example/"},
      {"/./%2F%2Fevil.example/sub", 302, "/evil.example/sub/"},
      // A rewrite redirect to a path.
      {"/go//evil.example/x", 302, "/evil.example/x"},
      {"/go/%5C%5Cevil.example", 302, "/evil.example"},
      {"/go/..%2F%2Fevil.example", 302, "/evil.example"},
      {"/go/http://evil.example/", 302, "/http://evil.example/"},
      // The packager's absolute URL.
      {"/away", 301, "https://example.org/landing"},
      // The control URLs' good and bad pages (the page given as both: the drive may or may not lock).
      {"/quorvel/lockcd?page=/done.htm%3Fok%3D1", 302, "/done.htm?ok=1"},
      {"/quorvel/lockcd?page=//evil.example/x", 302, "/evil.example/x"},
      {"/quorvel/unlockcd?page=%2F%5Cevil.example", 302, "/evil.example"},
      {"/quorvel/lockcd?page=%5C%5Cevil.example", 302, "/evil.example"},
      {"/quorvel/lockcd?page=/%252F%252Fevil.example", 302, "/evil.example"},
      {"/quorvel/lockcd?page=http://evil.example/", 302, "/quorvel/http://evil.example/"},
  };
  for (const Case& c : cases) {
    const size_t page = c.target.find("?page=");
    const std::string target =
        page == std::string::npos
            ? c.target
            : c.target.substr(0, page) + "?good=" + c.target.substr(page + 6) + "&bad=" + c.target.substr(page + 6);
    const TWire wire = Get(port, target);
    EXPECT_EQ(wire.Status, c.status) << c.target << "\n" << wire.Head;
    EXPECT_EQ(wire.Field("Location"), c.location) << c.target;
  }
}

TEST_F(ProtocolEdgesTest, ListingLinksStayOnThisSite) {
  for (const std::string target : {"///evil.example/sub/", "/docs/..//evil.example/sub/", "/%5C%5Cevil.example/sub/"}) {
    const TWire wire = Get(port, target);
    ASSERT_EQ(wire.Status, 200) << target << "\n" << wire.Head;
    EXPECT_NE(wire.Body.find("<a href=\"note.txt\">note.txt</a>"), std::string::npos) << target << wire.Body;
    EXPECT_NE(wire.Body.find("<a href=\"/evil.example/\">[To Parent Directory]</a>"), std::string::npos)
        << target << "\n" << wire.Body;
    EXPECT_EQ(wire.Body.find("href=\"//"), std::string::npos) << target;
  }
}

// RFC 9112 5.2: a header line of the program that begins with a blank or tab continues the one
// before it and never becomes a field; RFC 3875 6.3.3 and RFC 9110 15.2: a 1xx status is no
// final answer, so the client gets 502 rather than an interim answer and then nothing.
TEST_F(ProtocolEdgesTest, CGIHeaderLinesAndStatuses) {
  if (!fs::exists(kPerl)) GTEST_SKIP() << "perl is not installed";
  struct Case {
    std::string name, output;
    int status;
    std::vector<std::string> linesSent;     // field lines the head holds as sent
    std::vector<std::string> neverStarted;  // no line of the head begins with these
    std::string body;                       // "*" not checked
  };
  const Case cases[] = {
      {"folded field", "Content-Type: text/plain\r\nX-A: 1\r\n X-Injected: evil\r\n\tSet-Cookie: admin=1\r\n\r\nok", 200,
       {"X-A: 1 X-Injected: evil Set-Cookie: admin=1"}, {"X-Injected", "Set-Cookie", " ", "\t"}, "ok"},
      {"folded status", "Status: 404\r\n Not Found\r\nContent-Type: text/plain\r\n\r\ngone", 404, {}, {" ", "\t"}, "gone"},
      {"continuation with nothing before it", " Set-Cookie: admin=1\r\nContent-Type: text/plain\r\n\r\nok", 200, {},
       {"Set-Cookie", " "}, "ok"},
      {"LF line ends", "Content-Type: text/plain\nX-A: 1\n X-B: 2\n\nlf", 200, {"X-A: 1 X-B: 2"}, {"X-B"}, "lf"},
      {"100 Continue", "Status: 100 Continue\r\nContent-Type: text/plain\r\n\r\nbody", 502, {}, {}, "*"},
      {"101 Switching Protocols", "Status: 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       502, {}, {"Upgrade"}, "*"},
      {"103 Early Hints", "Status: 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n", 502, {}, {"Link"}, "*"},
      // What already held: control bytes out of values, the program's framing fields dropped.
      {"CR inside a value", "Content-Type: text/plain\r\nX-A: a\rX-Evil: 1\r\n\r\nok", 200, {"X-A: aX-Evil: 1"},
       {"X-Evil"}, "ok"},
      {"framing fields", "Content-Type: text/plain\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\nfine", 200,
       {"Content-Length: 4"}, {"Transfer-Encoding"}, "fine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TWire wire = CGIOutput(c.output);
    EXPECT_EQ(wire.Status, c.status) << wire.Head;
    EXPECT_EQ(wire.Head.find("HTTP/1.1 1"), std::string::npos) << "an interim answer went out:\n" << wire.Head;
    for (const std::string& line : c.linesSent) EXPECT_TRUE(wire.HasLine(line)) << line << "\n" << wire.Head;
    for (const std::string& start : c.neverStarted)
      EXPECT_EQ(wire.Head.find("\r\n" + start), std::string::npos) << start << "\n" << wire.Head;
    if (c.body != "*") {
      EXPECT_EQ(wire.Body, c.body);
    }
  }
  EXPECT_TRUE(Logged("CGI response header refused (an interim (1xx) status is no final answer)"));

  // A header block beyond the limit is still refused, and the server goes on serving.
  const TWire overlong = CGIOutput("X-Long: " + std::string(200 * 1024, 'x') + "\r\n\r\n");
  EXPECT_EQ(overlong.Status, 500);
  EXPECT_EQ(Get(port, "/docs/readme.txt").Body, "hello");
}

}  // namespace
}  // namespace quorvel::testing
