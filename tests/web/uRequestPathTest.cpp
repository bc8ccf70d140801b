#include "web/uRequestPath.h"

#include <gtest/gtest.h>

#include "WebTestSupport.h"
#include "web/uHTTPRequestParser.h"
#include "web/uPathMapping.h"
#include "web/uQuorvelAliasHandler.h"

namespace quorvel {
namespace {

using webtest::FixturePath;

// The answer this layer decides; File and Folder go on to a handler (200 or a listing).
int StatusOf(const TRequestPath& path) {
  switch (path.Kind) {
    case TRequestPathKind::File:
    case TRequestPathKind::Folder:
      return 200;
    case TRequestPathKind::FolderRedirect:
      return 302;
    case TRequestPathKind::Forbidden:
      return 403;
    case TRequestPathKind::Missing:
      return path.EncryptedPath.empty() ? 404 : 200;
  }
  return 0;
}

class RequestPathTest : public ::testing::Test {
 protected:
  RequestPathTest() {
    aliases_.LoadAliases({"/tools=" + FixturePath("tools"), "/tools/x=" + FixturePath("www")});
    context_.DocumentRoot = FixturePath("www");
    context_.Aliases = &aliases_;
    context_.DefaultDocuments = &defaultDocuments_;
    context_.Mapper = &mapper_;
  }

  // The request line as a client sends it (with a Host), through the parser and the dispatcher's
  // UTF-8 check.
  TRequestPath Resolve(const std::string& requestLine, const std::string& headers = "Host: test\r\n") {
    const std::string raw = requestLine + "\r\n" + headers + "\r\n";
    TStringHTTPInput input(raw);
    TQuorvelHTTPRequestInfo request;
    ReadRequest(input, TRequestReadOptions{}, request);
    KeepDocumentIfUtf8(request.Document);
    return ResolveRequestPath(request.Document, context_);
  }

  TQuorvelAliasHandler aliases_;
  std::vector<std::string> defaultDocuments_{"index.htm", "index.html", "default.htm"};
  TPathMapper mapper_;
  TRequestPathContext context_;
};

TEST_F(RequestPathTest, UrlsLeadToTheirFiles) {
  struct Case {
    std::string requestLine;
    int status;
    TRequestPathKind kind;
    std::string path;  // relative to the fixtures ("" = not checked)
    std::string pathInfo, location, document, encrypted;
    bool aliased;
  };
  using K = TRequestPathKind;
  const Case cases[] = {
      {"GET / HTTP/1.1", 200, K::File, "www/index.htm", "", "", "/", "", false},
      {"GET /docs HTTP/1.1", 302, K::FolderRedirect, "www/docs", "", "/docs/", "/docs", "", false},
      {"GET /dir%20with%20spaces HTTP/1.1", 302, K::FolderRedirect, "www/dir with spaces", "", "/dir%20with%20spaces/",
       "/dir with spaces", "", false},
      {"GET http://host/docs HTTP/1.1", 302, K::FolderRedirect, "www/docs", "", "/docs/", "/docs", "", false},
      {"GET /docs/ HTTP/1.1", 200, K::Folder, "www/docs", "", "", "/docs/", "", false},
      {"GET /encdir/ HTTP/1.1", 200, K::Missing, "www/encdir/index.htm", "", "", "/encdir/", "www/encdir/index.enc.htm", false},
      {"GET /secret.txt HTTP/1.1", 200, K::Missing, "www/secret.txt", "", "", "/secret.txt", "www/secret.enc.txt", false},
      {"GET /missing/file.htm HTTP/1.1", 404, K::Missing, "www/missing/file.htm", "", "", "/missing/file.htm", "", false},
      {"GET /README.txt HTTP/1.1", 200, K::File, "www/Readme.TXT", "", "", "/README.txt", "", false},
      {"GET /%C3%BCbersicht.TXT HTTP/1.1", 200, K::File, "www/\xC3\x9C" "bersicht.txt", "", "", "/\xC3\xBC" "bersicht.TXT",
       "", false},
      {"GET /.leading.dot.txt HTTP/1.1", 200, K::File, "www/.leading.dot.txt", "", "", "/.leading.dot.txt", "", false},
      {"GET /cgi-bin/app.php/extra/info HTTP/1.1", 200, K::File, "www/cgi-bin/app.php", "/extra/info", "",
       "/cgi-bin/app.php", "", false},
      {"GET /CGI-BIN//APP.PHP/extra/info/ HTTP/1.1", 200, K::File, "www/cgi-bin/app.php", "/extra/info/", "",
       "/CGI-BIN/APP.PHP", "", false},
      {"GET /style.css/ HTTP/1.1", 200, K::File, "www/style.css", "/", "", "/style.css/", "", false},
      {"GET /app.dll/path HTTP/1.1", 200, K::File, "www/app.dll", "/path", "", "/app.dll/path", "", false},
      // A byte that is not valid UTF-8 empties the Document: the root without "/" redirects to "/".
      {"GET /%E9 HTTP/1.1", 302, K::FolderRedirect, "www", "", "/", "", "", false},
      {"GET /a/%00 HTTP/1.1", 404, K::Missing, "www/a", "", "", "/a/", "", false},
      // Security: the redirect is built from the normalised path, never "//host" or "/\host".
      {"GET //docs HTTP/1.1", 302, K::FolderRedirect, "www/docs", "", "/docs/", "//docs", "", false},
      {"GET /%2F/docs HTTP/1.1", 302, K::FolderRedirect, "www/docs", "", "/docs/", "///docs", "", false},
      {"GET /%5Cdocs HTTP/1.1", 302, K::FolderRedirect, "www/docs", "", "/docs/", "/\\docs", "", false},
      {"GET /\\/docs/. HTTP/1.1", 302, K::FolderRedirect, "www/docs", "", "/docs/", "/\\/docs/.", "", false},
      {"GET /cgi-bin/..//docs HTTP/1.1", 302, K::FolderRedirect, "www/docs", "", "/docs/", "/cgi-bin/..//docs", "", false},
      {"GET /cgi-bin/.. HTTP/1.1", 302, K::FolderRedirect, "www", "", "/", "/cgi-bin/..", "", false},
      // Confinement.
      {"GET /../outside.txt HTTP/1.1", 403, K::Forbidden, "outside.txt", "", "", "/../outside.txt", "", false},
      {"GET /../www2/secret HTTP/1.1", 403, K::Forbidden, "www2/secret", "", "", "/../www2/secret", "", false},
      {"GET /%2e%2e/www2/secret HTTP/1.1", 403, K::Forbidden, "", "", "", "/../www2/secret", "", false},
      {"GET /..%2fwww2/secret HTTP/1.1", 403, K::Forbidden, "", "", "", "/../www2/secret", "", false},
      {"GET /..%5c..%5coutside.txt HTTP/1.1", 403, K::Forbidden, "", "", "", "/..\\..\\outside.txt", "", false},
      {"GET /../nothing-there HTTP/1.1", 403, K::Forbidden, "", "", "", "/../nothing-there", "", false},
      // Aliases: the first entry wins, paths stay in the alias folder, and the folder's own
      // encrypted variant (tools.enc beside it) is not taken.
      {"GET /tools/x/a.htm HTTP/1.1", 200, K::File, "tools/x/a.htm", "", "", "/tools/x/a.htm", "", true},
      {"GET /TOOLS/TOOL.HTM HTTP/1.1", 200, K::File, "tools/tool.htm", "", "", "/TOOLS/TOOL.HTM", "", true},
      {"GET /tools HTTP/1.1", 302, K::FolderRedirect, "tools", "", "/tools/", "/tools", "", true},
      {"GET /tools/x/.. HTTP/1.1", 302, K::FolderRedirect, "tools", "", "/tools/", "/tools/x/..", "", true},
      {"GET /tools/ HTTP/1.1", 200, K::Folder, "tools", "", "", "/tools/", "", true},
      {"GET /tools/../tools-private/secret.txt HTTP/1.1", 403, K::Forbidden, "", "", "", "/tools/../tools-private/secret.txt",
       "", true},
      {"GET /tools/..%2F..%2Foutside.txt HTTP/1.1", 403, K::Forbidden, "", "", "", "/tools/../../outside.txt", "", true},
  };
  for (const Case& c : cases) {
    const TRequestPath result = Resolve(c.requestLine);
    EXPECT_EQ(StatusOf(result), c.status) << c.requestLine;
    EXPECT_EQ(result.Kind, c.kind) << c.requestLine;
    if (!c.path.empty()) {
      EXPECT_EQ(result.Path, FixturePath(c.path)) << c.requestLine;
    }
    EXPECT_EQ(result.PathInfo, c.pathInfo) << c.requestLine;
    EXPECT_EQ(result.Location, c.location) << c.requestLine;
    EXPECT_EQ(result.Document, c.document) << c.requestLine;
    EXPECT_EQ(result.EncryptedPath, c.encrypted.empty() ? "" : FixturePath(c.encrypted)) << c.requestLine;
    EXPECT_EQ(result.Aliased, c.aliased) << c.requestLine;
  }
}

TEST_F(RequestPathTest, DefaultDocumentsAndIsDll) {
  const TRequestPath root = Resolve("GET / HTTP/1.1");
  EXPECT_EQ(root.DefaultDoc, "index.htm");
  EXPECT_FALSE(root.IsDll);
  const TRequestPath encrypted = Resolve("GET /encdir/ HTTP/1.1");
  EXPECT_EQ(encrypted.DefaultDoc, "index.htm");
  const TRequestPath none = Resolve("GET /empty-index/ HTTP/1.1");
  EXPECT_EQ(none.Kind, TRequestPathKind::Folder);
  EXPECT_EQ(none.DefaultDoc, "");
  EXPECT_TRUE(Resolve("GET /app.dll/path HTTP/1.1").IsDll);
  EXPECT_EQ(Resolve("GET /tools/ HTTP/1.1").AliasRoot, FixturePath("tools"));
  EXPECT_EQ(Resolve("GET /docs/ HTTP/1.1").AliasRoot, FixturePath("www"));
}

// The file lookup ignores letter case, so the module marker must too: otherwise /APP.DLL finds
// app.dll without being known as a module.
TEST_F(RequestPathTest, ModuleMarkerInAnyLetterCase) {
  struct Case {
    std::string requestLine;
    bool isDll;
    std::string pathInfo;
  };
  const Case cases[] = {
      {"GET /app.dll HTTP/1.1", true, ""},
      {"GET /APP.DLL HTTP/1.1", true, ""},
      {"GET /App.Dll HTTP/1.1", true, ""},
      {"GET /app.DLL/x HTTP/1.1", true, "/x"},
      {"GET /app%2EdLl/a/b/ HTTP/1.1", true, "/a/b/"},
      {"GET /app.dl HTTP/1.1", false, ""},
  };
  for (const Case& c : cases) {
    const TRequestPath result = Resolve(c.requestLine);
    EXPECT_EQ(result.IsDll, c.isDll) << c.requestLine;
    if (!c.isDll) continue;
    EXPECT_EQ(result.Kind, TRequestPathKind::File) << c.requestLine;
    EXPECT_EQ(result.Path, FixturePath("www/app.dll")) << c.requestLine;
    EXPECT_EQ(result.PathInfo, c.pathInfo) << c.requestLine;
  }
}

TEST(ModuleFileTest, ModuleExtensionsInAnyLetterCase) {
  struct Case {
    std::string path;
    bool module;
  };
  const Case cases[] = {
      {"/w/app.dll", true},    {"/w/APP.DLL", true},       {"/w/lib.so", true},       {"/w/Lib.sO", true},
      {"/w/.so", true},        {"/w/app.dll.htm", false},  {"/w/lib.so.txt", false},  {"/w/also", false},
      {"/w/x.sox", false},     {"/w/app.dl", false},       {"/w/page.htm", false},    {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsModuleFile(c.path), c.module) << c.path;
}

// The check is on the stored name: a URL that reaches a module through Unicode case folding
// ("\xC5\xBF", long s, folds to "s") still lands on lib.so, and a module has no encrypted
// variant to decrypt and send in its place, whichever letter case names it.
TEST(ModuleFileTest, StoredNamesDecideAndModulesHaveNoEncryptedVariant) {
  webtest::ScratchFolder root;
  root.Write("lib.so", "module");
  root.Write("gone.enc.dll", "enc");
  root.Write("Gone.enc.SO", "enc");
  root.Write("page.enc.htm", "enc");
  TPathMapper mapper;
  TRequestPathContext context;
  context.DocumentRoot = root.Path();
  context.Mapper = &mapper;

  const TRequestPath folded = ResolveRequestPath("/lib.\xC5\xBFo", context);
  EXPECT_EQ(folded.Kind, TRequestPathKind::File);
  EXPECT_EQ(folded.Path, root.Path("lib.so"));
  EXPECT_TRUE(IsModuleFile(folded.Path));

  for (const std::string document : {"/gone.dll", "/GONE.DLL", "/gone.so", "/gone.So"}) {
    const TRequestPath result = ResolveRequestPath(document, context);
    EXPECT_EQ(result.Kind, TRequestPathKind::Missing) << document;
    EXPECT_EQ(result.EncryptedPath, "") << document;
  }
  EXPECT_EQ(ResolveRequestPath("/page.htm", context).EncryptedPath, root.Path("page.enc.htm"))
      << "other documents keep their encrypted variant";
}

}  // namespace
}  // namespace quorvel
