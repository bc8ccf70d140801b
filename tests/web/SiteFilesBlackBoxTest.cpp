// What the real program sends for a site's files: the charset it names for text (the site's
// [WebServer] DefaultCharset), and the rewrite rules file, which is configuration and never a
// document.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../app/ProjectFolderFixture.h"
#include "WebTestSupport.h"

namespace quorvel::testing {
namespace {

class SiteFilesTest : public ::testing::Test {
 protected:
  void StartServer(const std::string& extra) {
    project.WriteIni("[Main]\r\nProjectID=sitefiles-" + std::to_string(::getpid()) +
                     "\r\nPIDFile=##QUORVEL_PATH##\\app.pid\r\n[WebServer]\r\nStart=1\r\nPort=18180\r\n"
                     "FindFreePort=1\r\nLogLevel=1\r\nLogPath=##QUORVEL_PATH##\\web.log\r\n" + extra);
    run.emplace(project.Start());
    port = WaitForPublishedPort(project.Folder() / "app.pid");
    ASSERT_GT(port, 0);
  }
  void Restart(const std::string& extra) {
    ASSERT_EQ(EndCleanly(run), 0);
    fs::remove(project.Folder() / "app.pid");
    StartServer(extra);
  }
  void Write(const std::string& relative, const std::string& content) const {
    WriteFile(project.Folder() / relative, content);
  }
  webtest::THttpAnswer Ask(const std::string& method, const std::string& target) const {
    webtest::LoopbackHttpClient client(port);
    client.Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return client.ReadAnswer(method == "HEAD");
  }
  std::string Log() const { return ReadFile(project.Folder() / "web.log"); }
  void TearDown() override { EXPECT_EQ(EndCleanly(run), 0); }

  TestHome home;
  ProjectFolder project{home, "site"};
  std::optional<ProgramRun> run;
  int port = 0;
};

// Every way a file of the site is answered (plain, through the include processor, encrypted,
// HEAD) names the charset on text types only, and only where the type names none; the include
// processor still handles HTML pages once they carry the charset.
TEST_F(SiteFilesTest, DefaultCharsetNamesTheCharsetOfTextTypesOnly) {
  Write("mimetypes.ini",
        ".html=text/html\n.txt=text/plain\n.css=text/css\n.js=text/javascript\n.json=application/json\n"
        ".xml=application/xml\n.svg=image/svg+xml\n.png=image/png\n.mp4=video/mp4\n"
        ".latin=text/plain; charset=iso-8859-1\n");
  Write("www/page.html", "<p><!--#echo var=\"DOCUMENT_NAME\" --></p>");
  Write("www/docs/\xC3\x9C" "bersicht.txt", "\xC3\x9C" "bersicht");
  Write("www/style.css", "p{}");
  Write("www/app.js", "1;");
  Write("www/data.json", "{}");
  Write("www/feed.xml", "<a/>");
  Write("www/logo.svg", "<svg/>");
  Write("www/old.latin", "\xE9t\xE9");
  Write("www/image.png", std::string("\x89PNG\r\n\x1a\n", 8));
  Write("www/clip.mp4", std::string(64, '\0'));
  fs::create_directories(project.Folder() / "www/secret");
  fs::copy_file(fs::path(QUORVEL_SOURCE_DIR) / "examples/demo/www/secret/index.enc.htm",
                project.Folder() / "www/secret/index.enc.html");

  struct Case {
    std::string method, target, type;  // type without a DefaultCharset; with utf-8 below
    bool text;
  };
  const Case cases[] = {
      {"GET", "/page.html", "text/html", true},
      {"HEAD", "/page.html", "text/html", true},
      {"GET", "/docs/%C3%9Cbersicht.txt", "text/plain", true},
      {"HEAD", "/docs/%C3%9Cbersicht.txt", "text/plain", true},
      {"GET", "/style.css", "text/css", true},
      {"GET", "/app.js", "text/javascript", true},
      {"GET", "/data.json", "application/json", true},
      {"GET", "/feed.xml", "application/xml", true},
      {"GET", "/logo.svg", "image/svg+xml", true},
      {"GET", "/secret/index.html", "text/html", true},
      {"GET", "/old.latin", "text/plain; charset=iso-8859-1", false},
      {"GET", "/image.png", "image/png", false},
      {"HEAD", "/clip.mp4", "video/mp4", false},
  };
  for (const std::string charset : {"", "utf-8"}) {
    if (run) {
      Restart("DefaultCharset=" + charset + "\r\n");
    } else {
      StartServer("DefaultCharset=" + charset + "\r\n");
    }
    for (const Case& c : cases) {
      const webtest::THttpAnswer answer = Ask(c.method, c.target);
      const std::string expected = charset.empty() || !c.text ? c.type : c.type + "; charset=" + charset;
      EXPECT_EQ(answer.StatusLine, "HTTP/1.1 200 OK") << c.method << " " << c.target;
      EXPECT_EQ(answer.Header("Content-Type"), expected) << c.method << " " << c.target << " charset " << charset;
    }
    EXPECT_EQ(Ask("GET", "/page.html").Body, "<p>page.html</p>") << "the include processor with charset " << charset;
    EXPECT_NE(Ask("GET", "/secret/index.html").Body.find("<h1>"), std::string::npos) << charset;
  }
}

// The setting ends up in a header line: a value that is not a charset name is not sent, and the
// log says why.
TEST_F(SiteFilesTest, ADefaultCharsetThatIsNoNameIsLoggedAndNotSent) {
  Write("www/note.txt", "x");
  StartServer("DefaultCharset=utf-8; boundary=x\r\n");
  EXPECT_EQ(Ask("GET", "/note.txt").Header("Content-Type"), "text/plain");
  EXPECT_TRUE(WaitFor([&] { return Log().find("DefaultCharset \"utf-8; boundary=x\" is not a charset name") != std::string::npos; }))
      << Log();
}

// The rules file is refused (403 and a log line) whichever way a request reaches it, whether or
// not the rules are in use; the rules themselves still work, and other files of its kind are
// served.
TEST_F(SiteFilesTest, TheRewriteRulesFileIsNeverServed) {
  Write("www/rewrite.ini", "RewriteRule ^old$ /index.html [L]\n");
  Write("www/other.ini", "plain");
  Write("www/docs/readme.txt", "x");
  Write("www/conf/rules.txt", "RewriteRule ^older$ /index.html [L]\n");
  struct Case {
    std::string method, target;
    int status;
  };
  const std::string site = "Aliases=/same=##QUORVEL_DOCUMENTROOT##\r\n";
  const struct {
    std::string settings;
    std::vector<Case> cases;
  } configurations[] = {
      {"RewriteEngine.Start=1\r\n" + site,
       {{"GET", "/rewrite.ini", 403},
        {"HEAD", "/rewrite.ini", 403},
        {"GET", "/ReWrite.INI", 403},
        {"GET", "/rewrite.ini/extra/path", 403},
        {"GET", "/./docs/../rewrite.ini", 403},
        {"GET", "/same/rewrite.ini", 403},
        {"GET", "/old", 200},
        {"GET", "/other.ini", 200},
        {"GET", "/conf/rules.txt", 200}}},
      // Not in use, at another place: that file is the one refused.
      {"RewriteEngine.Start=0\r\nRewriteEngine.FileName=##QUORVEL_DOCUMENTROOT##\\conf\\rules.txt\r\n" + site,
       {{"GET", "/conf/rules.txt", 403},
        {"GET", "/same/conf/RULES.TXT", 403},
        {"GET", "/rewrite.ini", 200},
        {"GET", "/older", 404}}},
  };
  for (const auto& configuration : configurations) {
    if (run) {
      Restart(configuration.settings);
    } else {
      StartServer(configuration.settings);
    }
    for (const Case& c : configuration.cases) {
      const webtest::THttpAnswer answer = Ask(c.method, c.target);
      EXPECT_EQ(answer.StatusLine.substr(9, 3), std::to_string(c.status)) << c.method << " " << c.target;
      if (c.status == 403) {
        EXPECT_EQ(answer.Body.find("RewriteRule"), std::string::npos) << c.target;
      }
    }
  }
  const std::string refused = "Access denied: the rewrite rules file is not a document (" +
                              (project.Folder() / "www/conf/rules.txt").string() + ")";
  EXPECT_TRUE(WaitFor([&] { return Log().find(refused) != std::string::npos; })) << Log();
}

}  // namespace
}  // namespace quorvel::testing
