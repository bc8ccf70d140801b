// Decisions of the dispatcher that only the real program shows: what HEAD announces for pages the
// include processor changes, and which files the rewrite rules see.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "../app/ProjectFolderFixture.h"

namespace quorvel::testing {
namespace {

struct TAnswer {
  std::string Head;
  std::string Body;
  // The Content-Length field's value; nullopt when the answer has none.
  std::optional<size_t> ContentLength() const {
    const size_t at = Head.find("\r\nContent-Length: ");
    if (at == std::string::npos) return std::nullopt;
    return std::stoul(Head.substr(at + 18));
  }
};

// One request on its own connection, read until the server closes it.
TAnswer Exchange(int port, const std::string& method, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char chunk[16384];
      pollfd wait{fd, POLLIN, 0};
      ssize_t got = 0;
      while (::poll(&wait, 1, 5000) > 0 && (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
        raw.append(chunk, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, ""};
  return {raw.substr(0, end + 2), raw.substr(end + 4)};
}

class DispatcherTest : public ::testing::Test {
 protected:
  void StartServer(const std::string& extra = "") {
    project.WriteIni("[Main]\r\nProjectID=dispatch-" + std::to_string(::getpid()) +
                     "\r\nPIDFile=##QUORVEL_PATH##\\app.pid\r\n[WebServer]\r\nStart=1\r\nPort=18080\r\n"
                     "FindFreePort=1\r\n" + extra);
    run.emplace(project.Start());
    port = WaitForPublishedPort(project.Folder() / "app.pid");
    ASSERT_GT(port, 0);
  }
  void Write(const std::string& relative, const std::string& content) const {
    WriteFile(project.Folder() / relative, content);
  }
  void TearDown() override { EXPECT_EQ(EndCleanly(run), 0); }

  TestHome home;
  ProjectFolder project{home, "site"};
  std::optional<ProgramRun> run;
  int port = 0;
};

TEST_F(DispatcherTest, HeadAnnouncesTheLengthGetSendsForProcessedPages) {
  // The include is longer than its directive, the echo shorter: neither length is the file's.
  Write("www/docs/part.htm", std::string(300, 'x'));
  Write("www/docs/page.shtml", "[<!--#include virtual=\"/docs/part.htm\" -->]");
  Write("www/docs/name.htm", "<!--#echo var=\"DOCUMENT_NAME\" -->");
  // Reached as "/menu/": the processor sees the default document's name.
  Write("www/menu/index.html", "<!--#echo var=\"DOCUMENT_URI\" -->");
  Write("www/docs/readme.txt", "<!--#echo var=\"DOCUMENT_NAME\" -->");
  StartServer("SSI=1\r\n");
  struct TCase {
    const char* target;
    const char* getBody;
  };
  const TCase cases[] = {
      {"/docs/page.shtml", nullptr},
      {"/docs/name.htm", "name.htm"},
      {"/DOCS/NAME.HTM", "NAME.HTM"},
      {"/menu/", "/menu/index.html"},
      // Not a type the processor handles: sent as the file is.
      {"/docs/readme.txt", "<!--#echo var=\"DOCUMENT_NAME\" -->"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.target);
    const TAnswer get = Exchange(port, "GET", test.target);
    const TAnswer head = Exchange(port, "HEAD", test.target);
    ASSERT_EQ(get.Head.substr(0, 12), "HTTP/1.1 200") << get.Head;
    ASSERT_EQ(head.Head.substr(0, 12), "HTTP/1.1 200") << head.Head;
    if (test.getBody != nullptr) {
      EXPECT_EQ(get.Body, test.getBody);
    }
    ASSERT_EQ(get.ContentLength(), get.Body.size()) << get.Head;
    EXPECT_EQ(head.ContentLength(), get.Body.size()) << head.Head;
    EXPECT_EQ(head.Body, "");
  }
  EXPECT_EQ(Exchange(port, "GET", "/docs/page.shtml").Body, "[" + std::string(300, 'x') + "]");
}

// A front controller takes only what the dispatcher would not find: a file named in another
// letter case is served, not handed to the controller.
TEST_F(DispatcherTest, RewriteFileTestsSeeFilesInAnyLetterCase) {
  Write("www/docs/readme.txt", "readme");
  Write("www/front.htm", "front");
  Write("www/rewrite.ini", "RewriteCond %{REQUEST_FILENAME} !-f\r\nRewriteRule ^ /front.htm [L]\r\n");
  StartServer("RewriteEngine.Start=1\r\n");
  struct TCase {
    const char* target;
    const char* body;
  };
  const TCase cases[] = {
      {"/docs/readme.txt", "readme"},
      {"/DOCS/README.TXT", "readme"},
      {"/Docs/ReadMe.txt", "readme"},
      {"/docs/none.txt", "front"},
      {"/DOCS/", "front"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.target);
    const TAnswer answer = Exchange(port, "GET", test.target);
    EXPECT_EQ(answer.Head.substr(0, 12), "HTTP/1.1 200") << answer.Head;
    EXPECT_EQ(answer.Body, test.body);
  }
}

}  // namespace
}  // namespace quorvel::testing
