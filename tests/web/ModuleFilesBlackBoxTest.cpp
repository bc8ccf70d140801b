// The real program with modules in its project folder: whatever URL reaches a module (any letter
// case, an alias, a rewrite, a default document, a listing's link), the answer is 501 and never the
// module's bytes; and interpreters still run for their extensions written in another letter case.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "../app/ProjectFolderFixture.h"
#include "WebTestSupport.h"
#include "config/uIniWebServerSection.h"
#include "web/uEncryptedDocument.h"

namespace quorvel::testing {
namespace {

// Recognisable in any answer that leaks it.
const std::string kModuleBytes = std::string("MZ\x90\0", 4) + "module-bytes-7c1e";

struct TAnswer {
  int Status = 0;
  webtest::THttpAnswer Http;
};

// One request over HTTP/1.0, read to the server's close, so any body (sent with a length or not)
// is all there.
TAnswer Ask(int port, const std::string& target, const std::string& method = "GET") {
  webtest::LoopbackHttpClient client(port);
  client.Send(method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  std::string raw = client.ReadToClose();
  TAnswer answer;
  answer.Http = webtest::TakeAnswer(raw, method == "HEAD");
  answer.Http.Body += raw;
  answer.Status = std::stoi(answer.Http.StatusLine.substr(9, 3));
  return answer;
}

bool IsModuleLink(const std::string& link) {
  const std::string name = ToLowerAscii(link);
  return name.ends_with(".dll") || name.ends_with(".so");
}

class ModuleFilesTest : public ::testing::Test {
 protected:
  void StartServer(const std::string& extra) {
    project.WriteIni("[Main]\r\nProjectID=modules-" + std::to_string(::getpid()) +
                     "\r\nPIDFile=##QUORVEL_PATH##\\app.pid\r\n[WebServer]\r\nStart=1\r\nPort=18380\r\n"
                     "FindFreePort=1\r\n" + extra);
    run.emplace(project.Start());
    port = WaitForPublishedPort(project.Folder() / "app.pid");
    ASSERT_GT(port, 0);
  }
  void TearDown() override { EXPECT_EQ(EndCleanly(run), 0); }
  void Write(const std::string& relative, const std::string& content) { WriteFile(project.Folder() / relative, content); }

  TestHome home;
  ProjectFolder project{home, "site"};
  std::optional<ProgramRun> run;
  int port = 0;
};

TEST_F(ModuleFilesTest, ModulesAnswer501AndNeverTheirBytes) {
  for (const char* module : {"www/app.dll", "www/lib.so", "www/isapi/index.dll", "www/listing/Tool.DLL",
                             "www/listing/helper.so", "www/bin/tool.so", "modules/Plugin.DLL", "modules/ext.so"})
    Write(module, kModuleBytes);
  Write("www/listing/notes.txt", "notes");
  Write("www/rewrite.ini", "RewriteRule ^download/(.*)$ /bin/$1 [L]\r\n");
  const TDocumentKey key = DocumentKeyFromPassPhrase(TWebServerSection{}.EncryptionPassPhrase);
  Write("www/sealed.enc.dll", EncryptDocument(kModuleBytes, key));
  Write("www/sealed.enc.txt", EncryptDocument("sealed text", key));
  StartServer("DefaultDocuments=index.html|index.dll\r\nAliases=/mods=##QUORVEL_PATH##/modules\r\n"
              "RewriteEngine.Start=1\r\n");

  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/app.dll", 501},
      {"/APP.DLL", 501},
      {"/App.Dll", 501},
      {"/app.DLL/x", 501},
      {"/app%2Edll", 501},
      {"/lib.so", 501},
      {"/LIB.SO", 501},
      {"/lib.so/extra/info", 501},
      {"/lib.%C5%BFo", 501},  // long s, which folds to "s": the stored name lib.so decides
      {"/isapi/", 501},       // default document
      {"/mods/plugin.dll", 501},
      {"/MODS/EXT.SO", 501},
      {"/mods/Plugin.DLL/info", 501},
      {"/download/tool.so", 501},  // rewritten to /bin/tool.so
      {"/download/TOOL.SO", 501},
      {"/sealed.dll", 404},  // an encrypted module is never decrypted and sent
      {"/sealed.txt", 200},  // while an encrypted document is: the key is right
      {"/listing/notes.txt", 200},
  };
  for (const Case& c : cases) {
    const TAnswer answer = Ask(port, c.target);
    EXPECT_EQ(answer.Status, c.status) << c.target << "\n" << answer.Http.StatusLine;
    EXPECT_EQ(answer.Http.Body.find("module-bytes"), std::string::npos) << c.target;
    EXPECT_NE(answer.Http.Header("Content-Type"), "application/octet-stream") << c.target;
  }
  EXPECT_EQ(Ask(port, "/sealed.txt").Http.Body, "sealed text");

  const TAnswer head = Ask(port, "/APP.DLL", "HEAD");
  EXPECT_EQ(head.Status, 501) << "HEAD answers as GET would, without the module's size";
  EXPECT_EQ(head.Http.Body, "");

  // The listing links its modules; following a link gets the same refusal.
  const TAnswer listing = Ask(port, "/listing/");
  ASSERT_EQ(listing.Status, 200);
  const std::regex href("href=\"([^\"]+)\"");
  int modules = 0;
  for (auto match = std::sregex_iterator(listing.Http.Body.begin(), listing.Http.Body.end(), href);
       match != std::sregex_iterator(); ++match) {
    const std::string link = (*match)[1];
    if (!IsModuleLink(link)) continue;
    ++modules;
    const TAnswer followed = Ask(port, "/listing/" + link);
    EXPECT_EQ(followed.Status, 501) << link;
    EXPECT_EQ(followed.Http.Body.find("module-bytes"), std::string::npos) << link;
  }
  EXPECT_EQ(modules, 2) << listing.Http.Body;
}

// An interpreter's extension written in another letter case, in the URL, the stored name or the
// configuration, still runs the interpreter rather than sending the script.
TEST_F(ModuleFilesTest, InterpreterExtensionsMatchInAnyLetterCase) {
  if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "perl is not installed";
  const std::string script = "print \"Content-Type: text/plain\\r\\n\\r\\nran\";\n";
  Write("www/cgi/Hello.PL", script);
  Write("www/cgi/env.cgi", script);
  StartServer("[CGI0]\r\nPath=/usr/bin/perl\r\nExtensions=.pl\r\nParams=\"%s\"\r\n"
              "[CGI1]\r\nPath=/usr/bin/perl\r\nExtensions=.CGI\r\nParams=\"%s\"\r\n");
  for (const char* target : {"/cgi/hello.pl", "/cgi/HELLO.PL", "/cgi/Hello.PL", "/cgi/hello.Pl/info", "/cgi/env.cgi",
                             "/cgi/ENV.CGI"}) {
    const TAnswer answer = Ask(port, target);
    EXPECT_EQ(answer.Status, 200) << target;
    EXPECT_EQ(answer.Http.Body, "ran") << target;
  }
}

}  // namespace
}  // namespace quorvel::testing
