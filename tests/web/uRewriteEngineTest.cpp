#include "web/uRewriteEngine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "WebTestSupport.h"
#include "platform/Strings.h"
#include "web/uHTTPHeaderList.h"
#include "web/uPathMapping.h"
#include "web/uRemoteHostName.h"
#include "web/uRewriteRules.h"
#include "web/uRewriteVariables.h"
#include "web/uURLCoding.h"

namespace quorvel {
namespace {

using webtest::ScratchFolder;

struct TRewriteRequest {
  std::string Document = "/";
  std::string Query;
  std::string Host = "localhost";
  std::string UserAgent;
  std::string Method = "GET";
};

// One request through the engine the way the dispatcher runs it: server variables built from the
// request, then the rules; with mapper, files are found in any letter case as the dispatcher finds them.
TRewriteResult RewriteRequest(const TRewriteEngine& engine, const TRewriteRequest& request,
                              const std::string& documentRoot, const TPathMapper* mapper = nullptr) {
  THTTPHeaderList headers;
  if (!request.Host.empty()) headers.Add("Host", request.Host);
  if (!request.UserAgent.empty()) headers.Add("User-Agent", request.UserAgent);
  TRewriteRequestFacts facts;
  facts.Document = request.Document;
  facts.QueryParams = request.Query;
  facts.Headers = &headers;
  facts.RemoteAddr = "127.0.0.1";
  facts.RequestMethod = request.Method;
  facts.DocumentRoot = documentRoot;
  facts.ServerPort = 8080;
  facts.Mapper = mapper;
  return engine.Rewrite(request.Document, request.Query, BuildRewriteVariables(facts),
                        TRewriteFileLookup{documentRoot, mapper});
}

std::string ReadSourceFile(const std::string& relative) {
  std::ifstream file(std::string(QUORVEL_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The document root a files.txt of the comparison sets describes: one path a line, a folder
// ending with "/", a file whose line ends with " empty" created empty.
void MakeTreeFromList(const ScratchFolder& root, const std::string& listFile) {
  std::istringstream lines(ReadSourceFile(listFile));
  std::string line;
  while (std::getline(lines, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.back() == '/') {
      std::filesystem::create_directories(root.Path(line));
    } else if (EndsWithNoCase(line, " empty")) {
      root.Write(line.substr(0, line.size() - 6), "");
    } else {
      root.Write(line, "content of " + line + "\n");
    }
  }
}

// A document root with a few files, an empty file and a folder, shared by the table tests.
class RewriteEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new ScratchFolder();
    root_->Write("index.php", "<?php");
    root_->Write("style.css", "body{}");
    root_->Write("empty.txt", "");
    root_->Write("docs/guide.htm", "guide");
    root_->Write("app/index.php", "<?php");
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  static const std::string& Root() { return root_->Path(); }

  static ScratchFolder* root_;
};
ScratchFolder* RewriteEngineTest::root_ = nullptr;

struct TRewriteCase {
  std::string Name;
  std::string Rules;
  TRewriteRequest Request;
  std::string ExpectDocument;
  std::string ExpectQuery;
  int ExpectRedirect = 0;  // the status, 0 for none
};

void RunCases(const std::vector<TRewriteCase>& cases, const std::string& root, const TPathMapper* mapper = nullptr) {
  for (const TRewriteCase& item : cases) {
    SCOPED_TRACE(item.Name);
    TRewriteEngine engine;
    const TRewriteLoadReport report = engine.LoadRulesFromText(item.Rules);
    const TRewriteResult result = RewriteRequest(engine, item.Request, root, mapper);
    EXPECT_EQ(result.Error, "");
    EXPECT_EQ(result.Document, item.ExpectDocument);
    EXPECT_EQ(result.QueryParams, item.ExpectQuery);
    EXPECT_EQ(result.Redirect, item.ExpectRedirect != 0);
    EXPECT_EQ(result.RedirectStatus, item.ExpectRedirect);
  }
}

// Every directive, flag and condition kind, as the rules file states them.
TEST_F(RewriteEngineTest, RulesTable) {
  const std::vector<TRewriteCase> cases = {
      // Redirects and their Location.
      {"redirect without query", "RewriteRule ^old/(.*)$ /new/$1 [R,L]", {"/old/a.htm", "x=1"}, "/new/a.htm", "", 301},
      {"redirect with a status", "RewriteRule ^old/(.*)$ /new/$1 [R=302,L]", {"/old/a.htm"}, "/new/a.htm", "", 302},
      {"redirect named status", "RewriteRule ^old$ /new [redirect=seeother]", {"/old"}, "/new", "", 303},
      {"a later rule without R cancels the redirect", "RewriteRule ^a$ b [R]\nRewriteRule ^b$ c", {"/a"}, "/c", "", 0},
      {"flags in lower case", "RewriteRule ^OLD$ /new [nc,r,l]", {"/old"}, "/new", "", 301},
      {"a flag holding the letter R is no redirect", "RewriteRule ^a$ /b [L,E=ROUTE:x]", {"/a"}, "/b", "", 0},
      // Query handling.
      {"QSA appends the new query", "RewriteRule ^p/(.*)$ index.php?page=$1 [QSA,L]", {"/p/home", "lang=en"},
       "/index.php", "lang=en&page=home"},
      {"QSA without a request query", "RewriteRule ^p/(.*)$ index.php?page=$1 [QSA,L]", {"/p/home"}, "/index.php",
       "page=home"},
      {"QSA with no new query keeps the request's", "RewriteRule ^x$ y [QSA]", {"/x", "q=1"}, "/y", "q=1"},
      {"without QSA the written query replaces", "RewriteRule ^x$ y?a=1", {"/x", "q=1"}, "/y", "a=1"},
      {"without QSA and without ? the query goes", "RewriteRule ^x$ y", {"/x", "q=1"}, "/y", ""},
      {"a final ? empties the query", "RewriteRule ^x$ y?", {"/x", "q=1"}, "/y", ""},
      {"a final ? with QSA keeps it", "RewriteRule ^x$ y? [QSA]", {"/x", "q=1"}, "/y", "q=1"},
      {"only the first ? starts the query", "RewriteRule ^x$ y?a=1?b", {"/x"}, "/y", "a=1?b"},
      // Patterns: case, negation, base, continuation.
      {"pattern is case-sensitive", "RewriteRule ^OLD$ /new", {"/old"}, "/old", ""},
      {"NC pattern", "RewriteRule ^OLD$ /new [NC]", {"/old"}, "/new", ""},
      {"negated pattern applies", "RewriteRule !\\.(css|js)$ index.php [L]", {"/page"}, "/index.php", ""},
      {"negated pattern skips", "RewriteRule !\\.(css|js)$ index.php [L]", {"/style.css"}, "/style.css", ""},
      {"negated pattern has no groups", "RewriteRule !^x(.*)$ /n/$1 [L]", {"/page"}, "/n/", ""},
      {"rules go on without L", "RewriteRule ^a$ b\nRewriteRule ^b$ c.htm", {"/a"}, "/c.htm", ""},
      {"L stops", "RewriteRule ^a$ b [L]\nRewriteRule ^b$ c.htm", {"/a"}, "/b", ""},
      {"unanchored search", "RewriteRule \\.html$ .htm", {"/a/b.html"}, "/.htm", ""},
      {"base is stripped and put back", "RewriteBase /app/\nRewriteRule ^notes/(\\d+)$ index.php?id=$1 [L]",
       {"/app/notes/12"}, "/app/index.php", "id=12"},
      {"base without final slash", "RewriteBase /app\nRewriteRule ^notes$ list.php", {"/APP/notes"}, "/app/list.php",
       ""},
      {"path outside the base", "RewriteBase /app/\nRewriteRule ^notes$ list.php", {"/notes"}, "/notes", ""},
      {"absolute substitution under a base", "RewriteBase /app/\nRewriteRule ^x$ /y", {"/app/x"}, "/y", ""},
      {"base applies to the rules after it",
       "RewriteRule ^a$ one.htm\nRewriteBase /sub/\nRewriteRule ^b$ two.htm\nRewriteBase\nRewriteRule ^c$ three.htm",
       {"/sub/b"}, "/sub/two.htm", ""},
      {"an empty base is /", "RewriteBase\nRewriteRule ^c$ three.htm", {"/c"}, "/three.htm", ""},
      // Substitution references.
      {"groups, whole match and escapes", "RewriteRule ^(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)$ /${11}-$10-$0-$&-\\$1-\\\\",
       {"/abcdefghijk"}, "/k-a0-abcdefghijk-abcdefghijk-$1-\\", ""},
      {"unmatched and missing groups are empty", "RewriteRule ^(x)?(y)$ /[$1][$2][$7][${20}]", {"/y"}, "/[][y][][]",
       ""},
      {"unknown variable stays as written", "RewriteRule ^x$ /%{NOPE}/%{}", {"/x"}, "/%{NOPE}/%{}", ""},
      {"server variables", "RewriteRule ^x$ /%{REQUEST_METHOD}/%{server_port}/%{QUERY_STRING} [L]",
       {"/x", "a=1", "localhost", "", "POST"}, "/POST/8080/a=1", ""},
      // Conditions of every kind.
      {"regex condition and its capture", "RewriteCond %{HTTP_HOST} ^([a-z]+)\\.\nRewriteRule ^(.*)$ /%1/$1",
       {"/cart", "", "shop.example.com"}, "/shop/cart", ""},
      {"regex condition fails", "RewriteCond %{HTTP_HOST} ^([a-z]+)\\.\nRewriteRule ^(.*)$ /%1/$1",
       {"/cart", "", "localhost"}, "/cart", ""},
      {"NC condition", "RewriteCond %{HTTP_USER_AGENT} ^mozilla [NC]\nRewriteRule ^x$ /m",
       {"/x", "", "h", "Mozilla/5.0"}, "/m", ""},
      {"condition without NC", "RewriteCond %{HTTP_USER_AGENT} ^mozilla\nRewriteRule ^x$ /m",
       {"/x", "", "h", "Mozilla/5.0"}, "/x", ""},
      {"negated regex condition", "RewriteCond %{HTTP_HOST} !^www\\.\nRewriteRule ^x$ /no-www", {"/x", "", "a.test"},
       "/no-www", ""},
      {"equal", "RewriteCond %{REQUEST_METHOD} =POST\nRewriteRule ^x$ /post", {"/x", "", "h", "", "POST"}, "/post", ""},
      {"equal is case-sensitive, even with NC", "RewriteCond %{REQUEST_METHOD} =post [NC]\nRewriteRule ^x$ /post",
       {"/x", "", "h", "", "POST"}, "/x", ""},
      {"not equal", "RewriteCond %{HTTP_HOST} !=a.test\nRewriteRule ^x$ /other", {"/x", "", "b.test"}, "/other", ""},
      {"equal to empty", "RewriteCond %{QUERY_STRING} =\nRewriteRule ^x$ /bare", {"/x"}, "/bare", ""},
      {"greater", "RewriteCond %{QUERY_STRING} >m\nRewriteRule ^x$ /after", {"/x", "z"}, "/after", ""},
      {"not greater", "RewriteCond %{QUERY_STRING} >m\nRewriteRule ^x$ /after", {"/x", "a"}, "/x", "a"},
      {"less", "RewriteCond %{QUERY_STRING} <m\nRewriteRule ^x$ /before", {"/x", "a"}, "/before", ""},
      {"is a folder", "RewriteCond %{DOCUMENT_ROOT}/docs -d\nRewriteRule ^x$ /folder", {"/x"}, "/folder", ""},
      {"a file is no folder", "RewriteCond %{DOCUMENT_ROOT}/style.css -d\nRewriteRule ^x$ /folder", {"/x"}, "/x", ""},
      {"is a file", "RewriteCond %{REQUEST_FILENAME} -f\nRewriteRule ^(.*)$ /found/$1", {"/style.css"},
       "/found/style.css", ""},
      {"a folder is no file", "RewriteCond %{REQUEST_FILENAME} -f\nRewriteRule ^(.*)$ /found/$1", {"/docs"}, "/docs",
       ""},
      {"non-empty file", "RewriteCond %{REQUEST_FILENAME} -s\nRewriteRule ^(.*)$ /full/$1", {"/style.css"},
       "/full/style.css", ""},
      {"an empty file is not -s", "RewriteCond %{REQUEST_FILENAME} -s\nRewriteRule ^(.*)$ /full/$1", {"/empty.txt"},
       "/empty.txt", ""},
      {"front controller, existing file", "RewriteCond %{REQUEST_FILENAME} !-f\nRewriteRule ^(.*)$ index.php [L]",
       {"/style.css"}, "/style.css", ""},
      {"front controller, missing file", "RewriteCond %{REQUEST_FILENAME} !-f\nRewriteRule ^(.*)$ index.php [L]",
       {"/notes/12"}, "/index.php", ""},
      {"file test letters are case-sensitive", "RewriteCond %{REQUEST_FILENAME} -F\nRewriteRule ^(.*)$ /x",
       {"/a-F-b"}, "/x", ""},
      {"OR chain, second member", "RewriteCond %{HTTP_HOST} ^a\\. [OR]\nRewriteCond %{HTTP_HOST} ^b\\.\nRewriteRule ^x$ /ab",
       {"/x", "", "b.test"}, "/ab", ""},
      {"OR chain, no member", "RewriteCond %{HTTP_HOST} ^a\\. [OR]\nRewriteCond %{HTTP_HOST} ^b\\.\nRewriteRule ^x$ /ab",
       {"/x", "", "c.test"}, "/x", ""},
      {"captures number across conditions",
       "RewriteCond %{HTTP_HOST} ^(\\w+)\\.\nRewriteCond %{QUERY_STRING} ^id=(\\d+)$\nRewriteRule ^x$ /%1/%2?",
       {"/x", "id=7", "shop.test"}, "/shop/7", ""},
      {"a negated condition that matched keeps its captures",
       "RewriteCond %{HTTP_HOST} !^(\\w+)\\.(\\w+)$ [OR]\nRewriteCond %{HTTP_HOST} ^(s)\nRewriteRule ^x$ /%1-%2-%3",
       {"/x", "", "shop.test"}, "/shop-test-s", ""},
      {"an OR member after a true one is not evaluated",
       "RewriteCond %{HTTP_HOST} ^(a)\\. [OR]\nRewriteCond %{HTTP_HOST} ^(a)\nRewriteRule ^x$ /%1%2",
       {"/x", "", "a.test"}, "/a%2", ""},
      // Lines that are not directives.
      {"comments, blank lines and RewriteEngine",
       "# comment\n\n   \nRewriteEngine On\nRewriteOptions inherit\n  RewriteRule ^x$ /y  \r\n", {"/x"}, "/y", ""},
  };
  RunCases(cases, Root());
}

// The dispatcher serves /DOCS/GUIDE.HTM from docs/guide.htm, so the file tests must find it too: a
// front controller must not take requests for files that exist in another letter case.
TEST_F(RewriteEngineTest, FileTestsFindFilesInTheLetterCaseTheDispatcherServes) {
  const std::string frontController = "RewriteCond %{REQUEST_FILENAME} !-f\nRewriteRule ^ /index.php [L]";
  const std::vector<TRewriteCase> cases = {
      {"front controller, file as stored", frontController, {"/docs/guide.htm"}, "/docs/guide.htm", ""},
      {"front controller, file in other case", frontController, {"/DOCS/GUIDE.HTM"}, "/DOCS/GUIDE.HTM", ""},
      {"front controller, missing file", frontController, {"/DOCS/NONE.HTM"}, "/index.php", ""},
      {"folder in other case", "RewriteCond %{REQUEST_FILENAME} -d\nRewriteRule ^ /folder", {"/DOCS/"}, "/folder", ""},
      {"non-empty file in other case", "RewriteCond %{REQUEST_FILENAME} -s\nRewriteRule ^ /full", {"/Style.CSS"},
       "/full", ""},
      {"empty file in other case", "RewriteCond %{REQUEST_FILENAME} -s\nRewriteRule ^ /full", {"/EMPTY.txt"},
       "/EMPTY.txt", ""},
      {"a path the rules build", "RewriteCond %{DOCUMENT_ROOT}%{REQUEST_URI} -f\nRewriteRule ^ /file",
       {"/App/Index.PHP"}, "/file", ""},
      {"REQUEST_FILENAME names the stored file",
       "RewriteCond %{REQUEST_FILENAME} /docs/guide\\.htm$\nRewriteRule ^ /stored", {"/docs/GUIDE.htm"}, "/stored", ""},
      // Outside the document root the dispatcher serves nothing, so no other letter case is tried.
      {"outside the root", "RewriteCond /TMP -d\nRewriteRule ^ /tmp",
       {"/x"}, "/x", ""},
  };
  const TPathMapper mapper;
  RunCases(cases, Root(), &mapper);
}

// The points where the rules file, read literally, gives a wrong or unsafe result.
TEST_F(RewriteEngineTest, MendedPoints) {
  const std::string elevenGroups = "RewriteCond %{QUERY_STRING} ^(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)$\n";
  const std::vector<TRewriteCase> cases = {
      // "%10" is the tenth capture, not the first followed by "0"; a capture that does not exist
      // stays as written.
      {"%10 is capture 10", elevenGroups + "RewriteRule ^x$ /%10-%1-%11-%12?", {"/x", "abcdefghijk"}, "/j-a-k-%12", ""},
      // Each OR chain must hold on its own: a satisfied first chain does not carry a false second one.
      {"second OR chain false",
       "RewriteCond %{HTTP_HOST} ^a\\. [OR]\nRewriteCond %{HTTP_HOST} ^b\\.\n"
       "RewriteCond %{REQUEST_METHOD} =PUT [OR]\nRewriteCond %{REQUEST_METHOD} =DELETE\nRewriteRule ^x$ /both",
       {"/x", "", "a.test", "", "GET"}, "/x", ""},
      {"second OR chain true",
       "RewriteCond %{HTTP_HOST} ^a\\. [OR]\nRewriteCond %{HTTP_HOST} ^b\\.\n"
       "RewriteCond %{REQUEST_METHOD} =PUT [OR]\nRewriteCond %{REQUEST_METHOD} =DELETE\nRewriteRule ^x$ /both",
       {"/x", "", "b.test", "", "DELETE"}, "/both", ""},
      {"an OR chain that ends the list must hold too",
       "RewriteCond %{HTTP_HOST} ^a\\. [OR]\nRewriteCond %{HTTP_HOST} ^b\\. [OR]\nRewriteRule ^x$ /ab",
       {"/x", "", "c.test"}, "/x", ""},
      // Fields separated by tabs read like fields separated by blanks.
      {"tabs", "RewriteCond\t%{REQUEST_FILENAME}\t!-f\nRewriteRule\t^(.*)$\tindex.php\t[L]", {"/missing"},
       "/index.php", ""},
      {"tabs keep the file test", "RewriteCond\t%{REQUEST_FILENAME}\t!-f\nRewriteRule\t^(.*)$\tindex.php\t[L]",
       {"/style.css"}, "/style.css", ""},
      // A line that cannot be read takes its rule out; it never becomes a condition that always holds.
      {"unreadable condition", "RewriteCond %{REQUEST_FILENAME}\nRewriteRule ^(.*)$ index.php [L]", {"/style.css"},
       "/style.css", ""},
      {"unreadable condition, other rules stay",
       "RewriteCond %{REQUEST_FILENAME} !-f [NC] trailing\nRewriteRule ^(.*)$ index.php [L]\nRewriteRule ^a$ /b",
       {"/a"}, "/b", ""},
      {"unreadable rule", "RewriteRule ^(.*)$\nRewriteRule ^a$ /b", {"/a"}, "/b", ""},
      {"rule with one field", "RewriteRule  ^(.*)$", {"/a"}, "/a", ""},
      {"conditions without a rule", "RewriteRule ^a$ /b\nRewriteCond %{HTTP_HOST} .", {"/z"}, "/z", ""},
      // Text from the request goes in literally: never read as $N, %N, %{NAME} or an escape.
      {"user agent through a variable", "RewriteRule ^ua$ /ua/%{HTTP_USER_AGENT} [L]",
       {"/ua", "", "h", "$1%1\\x%{HTTP_HOST}${1}"}, "/ua/$1%1\\x%{HTTP_HOST}${1}", ""},
      {"condition capture holding references", "RewriteCond %{HTTP_USER_AGENT} ^(.*)$\nRewriteRule ^(x)$ /%1 [L]",
       {"/x", "", "h", "$1\\$0%1"}, "/$1\\$0%1", ""},
      {"rule group holding references", "RewriteRule ^(.*)$ /r/$1 [L]", {"/%{HTTP_HOST}$1%1\\"}, "/r/%{HTTP_HOST}$1%1\\",
       ""},
      {"a variable is not expanded twice", "RewriteCond %{HTTP_USER_AGENT} ^%{HTTP_HOST}$\nRewriteRule ^x$ /hit",
       {"/x", "", "h", "%{HTTP_HOST}"}, "/hit", ""},
      // A "?" that came from the request (a decoded %3F, a header) stays in the path.
      {"? from the path", "RewriteRule ^(.*)$ /r/$1 [L]", {"/a?b=1", "q=2"}, "/r/a?b=1", ""},
      {"? from the path after a written ?", "RewriteRule ^p/(.*)$ /i.php?page=$1 [L]", {"/p/a?b"}, "/i.php", "page=a?b"},
      {"? from a variable", "RewriteRule ^x$ /r/%{HTTP_USER_AGENT}", {"/x", "", "h", "u?admin=1"}, "/r/u?admin=1", ""},
      // A rule that does not apply leaves the path exactly as it was.
      {"no-op rule keeps a doubled slash", "RewriteBase /app/\nRewriteRule ^x$ y", {"/app//z"}, "/app//z", ""},
  };
  RunCases(cases, Root());
}

// Where a redirect goes: a path of this site, whatever the request brought into it, unless the
// rules file itself wrote a scheme and host.
TEST_F(RewriteEngineTest, RedirectLocations) {
  struct Case {
    std::string name, rules;
    TRewriteRequest request;
    int status;  // 0: no redirect
    std::string location;
  };
  const std::vector<Case> cases = {
      {"path", "RewriteRule ^old/(.*)$ /new/$1 [R,L]", {"/old/a b.htm", "x=1"}, 301, "/new/a%20b.htm"},
      {"path with a written query", "RewriteRule ^old$ /new?a=1 [R=302]", {"/old"}, 302, "/new?a=1"},
      // Security: a group that makes the path begin with "//" or "/\" would name another host.
      {"doubled slash from a group", "RewriteRule ^go/(.*)$ /$1 [R]", {"/go//evil.example/x"}, 301, "/evil.example/x"},
      {"backslash from a group", "RewriteRule ^go/(.*)$ /$1 [R]", {"/go/\\evil.example"}, 301, "/evil.example"},
      {"dot segments from a group", "RewriteRule ^go/(.*)$ /a/$1 [R]", {"/go/..//evil.example"}, 301, "/evil.example"},
      {"scheme from a group stays a path", "RewriteRule ^go/(.*)$ $1 [R]", {"/go/http://evil.example/"}, 301,
       "/http://evil.example/"},
      {"host from a variable stays a path", "RewriteRule ^go$ //%{HTTP_USER_AGENT}/x [R]",
       {"/go", "", "h", "evil.example"}, 301, "/evil.example/x"},
      // Written by the packager: it leaves the site, and no later rule changes it.
      {"absolute URL", "RewriteRule ^old/(.*)$ https://example.org/new/$1 [R=302,L]", {"/old/a b"}, 302,
       "https://example.org/new/a%20b"},
      {"absolute URL redirects without R", "RewriteRule ^old$ http://example.org:8080/\nRewriteRule ^(.*)$ /other",
       {"/old"}, 301, "http://example.org:8080/"},
      {"absolute URL with a query", "RewriteRule ^p/(.*)$ https://example.org?page=$1 [QSA]", {"/p/x", "q=1"}, 301,
       "https://example.org?q=1&page=x"},
      {"absolute URL, host only", "RewriteRule ^old$ https://example.org [R]", {"/old"}, 301, "https://example.org"},
      {"absolute URL whose host a group ends is a path",
       "RewriteRule ^go/(.*)$ https://example.org$1 [R]", {"/go/.evil.example"}, 301,
       "/https://example.org.evil.example"},
      {"absolute URL whose host a variable gives is a path", "RewriteRule ^go$ http://%{HTTP_USER_AGENT}/ [R]",
       {"/go", "", "h", "evil.example"}, 301, "/http://evil.example/"},
      {"no redirect", "RewriteRule ^old$ /new", {"/old"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRewriteEngine engine;
    engine.LoadRulesFromText(c.rules);
    const TRewriteResult result = RewriteRequest(engine, c.request, Root());
    EXPECT_EQ(result.Error, "");
    EXPECT_EQ(result.Redirect, c.status != 0);
    if (c.status == 0) continue;
    EXPECT_EQ(result.RedirectStatus, c.status);
    EXPECT_EQ(result.RedirectLocation(), c.location);
  }
}

TEST(RewriteRulesTest, UnreadableLinesAndUnsupportedFlagsAreReported) {
  const TRewriteParseResult parsed = ParseRewriteRules(
      "RewriteCond %{REQUEST_FILENAME}\n"
      "RewriteRule ^(.*)$ index.php [L]\n"
      "RewriteRule ^a$\n"
      "RewriteMap m txt:/x\n"
      "RewriteRule ^b$ /c [L,F]\n"
      "RewriteRule ^b$ /c [R=404]\n"
      "RewriteCond %{HTTP_HOST} -l\n"
      "RewriteRule ^([a$ /d\n"
      "RewriteCond %{HTTP_HOST} x\n",
      "rewrite.ini");
  ASSERT_EQ(parsed.Rules.size(), 3u);
  EXPECT_EQ(parsed.Rules[0].LineNumber, 5u);
  EXPECT_EQ(parsed.Rules[1].RedirectStatus, 301);
  EXPECT_EQ(parsed.Rules[2].Conditions.size(), 1u);
  EXPECT_EQ(parsed.Rules[2].RegexError.empty(), false);
  const std::vector<std::string> expected = {
      "rewrite.ini line 1: condition cannot be read; its rule is left out: RewriteCond %{REQUEST_FILENAME}",
      "rewrite.ini line 2: rule left out because one of its conditions cannot be read: RewriteRule ^(.*)$ index.php [L]",
      "rewrite.ini line 3: rule cannot be read and is left out: RewriteRule ^a$",
      "rewrite.ini line 4: directive not supported, line ignored: RewriteMap m txt:/x",
      "rewrite.ini line 5: rule flag [F] is not supported and is ignored: RewriteRule ^b$ /c [L,F]",
      "rewrite.ini line 6: redirect status [R=404] is not a 3xx status; 301 is used: RewriteRule ^b$ /c [R=404]",
      "rewrite.ini line 7: file test -l is not supported and is read as a regular expression: RewriteCond %{HTTP_HOST} -l",
  };
  ASSERT_GE(parsed.Messages.size(), expected.size() + 2);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(parsed.Messages[i], expected[i]);
  EXPECT_NE(parsed.Messages[7].find("line 8: pattern \"^([a$\" does not compile"), std::string::npos)
      << parsed.Messages[7];
  EXPECT_EQ(parsed.Messages[8], "rewrite.ini line 9: conditions without a RewriteRule after them are ignored");
}

TEST(RewriteRulesTest, ConditionPatternsAreDecoded) {
  struct TCase {
    std::string Pattern;
    TRewriteCondKind Kind;
    bool Negate;
    std::string Rest;
  };
  const std::vector<TCase> cases = {
      {"^a", TRewriteCondKind::Regex, false, "^a"},    {"!^a", TRewriteCondKind::Regex, true, "^a"},
      {"=on", TRewriteCondKind::Equal, false, "on"},   {"!=on", TRewriteCondKind::Equal, true, "on"},
      {">b", TRewriteCondKind::Greater, false, "b"},   {"<b", TRewriteCondKind::Less, false, "b"},
      {"-d", TRewriteCondKind::IsFolder, false, "-d"}, {"!-f", TRewriteCondKind::IsFile, true, "-f"},
      {"-s", TRewriteCondKind::IsNonEmptyFile, false, "-s"}, {"-D", TRewriteCondKind::Regex, false, "-D"},
      {">=b", TRewriteCondKind::Greater, false, "=b"},
  };
  for (const TCase& item : cases) {
    SCOPED_TRACE(item.Pattern);
    const TRewriteParseResult parsed = ParseRewriteRules("RewriteCond %{HTTP_HOST} " + item.Pattern + " [OR,nc]\nRewriteRule a b", "t");
    ASSERT_EQ(parsed.Rules.size(), 1u);
    const TRewriteCond& condition = parsed.Rules[0].Conditions.at(0);
    EXPECT_EQ(condition.Kind, item.Kind);
    EXPECT_EQ(condition.Negate, item.Negate);
    EXPECT_EQ(condition.Pattern, item.Rest);
    EXPECT_EQ(condition.Flags, kCondOr | kCondNoCase);
  }
}

TEST_F(RewriteEngineTest, ErrorsStopTheRulesAndKeepTheValuesAsTheyStood) {
  TRewriteEngine engine;
  const TRewriteLoadReport report = engine.LoadRulesFromText(
      "RewriteRule ^a$ /b?x=1\n"
      "RewriteBase /b/\n"
      "RewriteCond %{HTTP_HOST} ^(unclosed\n"
      "RewriteRule ^(.*)$ /never/$1\n"
      "RewriteRule ^(.*)$ /never-either/$1\n");
  EXPECT_EQ(report.RuleCount, 3u);
  const TRewriteResult result = RewriteRequest(engine, {"/a"}, Root());
  EXPECT_EQ(result.Document, "/b");
  EXPECT_EQ(result.QueryParams, "x=1");
  EXPECT_NE(result.Error.find("rule at line 4: pattern \"^(unclosed\" does not compile"), std::string::npos)
      << result.Error;

  // Every request reaches the broken condition and stops there.
  const TRewriteResult other = RewriteRequest(engine, {"/z", "q=1"}, Root());
  EXPECT_EQ(other.Document, "/z");
  EXPECT_EQ(other.QueryParams, "q=1");
  EXPECT_NE(other.Error, "");
}

TEST_F(RewriteEngineTest, HostilePatternsAndInputsEndWithAnError) {
  TRewriteEngine engine;
  engine.LoadRulesFromText("RewriteRule ^(a+)+$ /never\nRewriteRule ^(.*)$ /after/$1");
  const std::string hostile = "/" + std::string(40, 'a') + "!";
  const TRewriteResult result = RewriteRequest(engine, {hostile}, Root());
  EXPECT_EQ(result.Document, hostile);
  EXPECT_NE(result.Error.find("rule at line 1"), std::string::npos) << result.Error;
  EXPECT_NE(result.Error.find("limit"), std::string::npos) << result.Error;

  // A substitution that multiplies a long request is cut off by the length limit.
  std::string many;
  for (int i = 0; i < 200; ++i) many += "$0";
  engine.LoadRulesFromText("RewriteRule ^.*$ /" + many);
  const std::string longPath = "/" + std::string(1000, 'x');
  const TRewriteResult tooLong = RewriteRequest(engine, {longPath}, Root());
  EXPECT_EQ(tooLong.Document, longPath);
  EXPECT_NE(tooLong.Error.find("longer than"), std::string::npos) << tooLong.Error;
}

TEST_F(RewriteEngineTest, PatternsAreUtf8AndDotMatchesLineBreaks) {
  const std::vector<TRewriteCase> cases = {
      {"one character", "RewriteRule ^caf.$ /cafe", {"/caf\xC3\xA9"}, "/cafe", ""},
      {"caseless beyond ASCII", "RewriteRule ^\xC3\x89t\xC3\xA9$ /summer [NC]", {"/\xC3\xA9T\xC3\x89"}, "/summer", ""},
      {"encoded line break", "RewriteRule ^admin/.*$ /denied [L]", {"/admin/x\ny"}, "/denied", ""},
      {"$ is the end", "RewriteRule ^a$ /b", {"/a\n"}, "/a\n", ""},
      {"invalid UTF-8 does not match across", "RewriteRule ^x(.*)$ /y$1", {"/x\xFF"}, "/x\xFF", ""},
  };
  RunCases(cases, Root());
}

// The server variables the dispatcher hands to the engine.
TEST(RewriteVariablesTest, BuiltFromTheRequest) {
  THTTPHeaderList headers;
  headers.Add("host", "example.test:8080");
  headers.Add("User-Agent", "agent/1");
  headers.Add("Referer", "http://r.test/");
  headers.Add("Accept", "text/html");
  TRewriteRequestFacts facts;
  facts.Document = "/sub/../page.htm";
  facts.QueryParams = "a=1";
  facts.Headers = &headers;
  facts.RemoteAddr = "127.0.0.2";
  facts.RequestMethod = "GET";
  facts.DocumentRoot = "/srv/www/";
  facts.ServerAdmin = "admin@localhost";
  facts.ServerPort = 8081;
  std::tm moment{};
  moment.tm_year = 2024 - 1900;
  moment.tm_mon = 2;
  moment.tm_mday = 5;
  moment.tm_hour = 7;
  moment.tm_min = 8;
  moment.tm_sec = 9;
  moment.tm_isdst = -1;
  facts.Now = std::chrono::system_clock::from_time_t(std::mktime(&moment));
  const TRewriteVariables variables = BuildRewriteVariables(facts);

  const std::map<std::string, std::string> expected = {
      {"HTTP_USER_AGENT", "agent/1"}, {"HTTP_REFERER", "http://r.test/"}, {"HTTP_HOST", "example.test:8080"},
      {"HTTP_ACCEPT", "text/html"}, {"REMOTE_ADDR", "127.0.0.2"}, {"REMOTE_HOST", "localhost"},
      {"REQUEST_METHOD", "GET"}, {"SCRIPT_FILENAME", "/srv/www/page.htm"}, {"REQUEST_FILENAME", "/srv/www/page.htm"},
      {"QUERY_STRING", "a=1"}, {"DOCUMENT_ROOT", "/srv/www"}, {"SERVER_ADMIN", "admin@localhost"},
      {"SERVER_NAME", "localhost"}, {"SERVER_ADDR", "127.0.0.1"}, {"SERVER_PORT", "8081"},
      {"SERVER_PROTOCOL", "HTTP/1.1"}, {"SERVER_SOFTWARE", "Quorvel"}, {"TIME_YEAR", "2024"}, {"TIME_MON", "3"},
      {"TIME_DAY", "5"}, {"TIME_HOUR", "7"}, {"TIME_MIN", "8"}, {"TIME_SEC", "9"}, {"TIME_WDAY", "3"},
      {"REQUEST_URI", "/sub/../page.htm?a=1"}};
  for (std::string_view name : kRewriteVariableNames) {
    SCOPED_TRACE(std::string(name));
    ASSERT_TRUE(expected.count(std::string(name)));
    EXPECT_EQ(variables.Find(name).value_or("<unset>"), expected.at(std::string(name)));
  }
  EXPECT_EQ(variables.Find("request_uri").value_or(""), "/sub/../page.htm?a=1");
  EXPECT_FALSE(variables.Find("HTTPS").has_value());
  EXPECT_EQ(RewriteRequestUri("/a", "  "), "/a");
}

TEST(RewriteVariablesTest, RemoteHostIsLookedUpOnlyWhenRead) {
  int lookups = 0;
  TRewriteRequestFacts facts;
  facts.RemoteHostLookup = [&lookups] {
    ++lookups;
    return std::string("client.lan");
  };
  TRewriteEngine engine;
  engine.LoadRulesFromText("RewriteRule ^a$ /b [L]\nRewriteCond %{REMOTE_HOST} ^client\nRewriteRule ^c$ /%{REMOTE_HOST}");
  EXPECT_EQ(engine.Rewrite("/a", "", BuildRewriteVariables(facts)).Document, "/b");
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(engine.Rewrite("/c", "", BuildRewriteVariables(facts)).Document, "/client.lan");
  EXPECT_EQ(lookups, 1);

  facts.RemoteHostLookup = [] { return std::string(); };
  EXPECT_EQ(BuildRewriteVariables(facts).Find("REMOTE_HOST").value_or(""), "localhost");
}

// The table CGI programs read REMOTE_HOST from: one lookup per client for both, and none until a
// rule reads the name.
TEST(RewriteVariablesTest, RemoteHostComesFromTheHostNameTable) {
  std::vector<std::string> resolved;
  TRemoteHostNames names(TRemoteHostNames::kDefaultLifetime, TRemoteHostNames::kDefaultMaxEntries,
                         [&resolved](const std::string& ip) {
                           resolved.push_back(ip);
                           return std::string("client.lan");
                         });
  TRewriteRequestFacts facts;
  facts.RemoteAddr = "192.0.2.7";
  facts.HostNames = &names;
  TRewriteEngine engine;
  engine.LoadRulesFromText("RewriteRule ^a$ /b [L]\nRewriteRule ^c$ /%{REMOTE_HOST}");
  EXPECT_EQ(engine.Rewrite("/a", "", BuildRewriteVariables(facts)).Document, "/b");
  EXPECT_TRUE(resolved.empty());
  EXPECT_EQ(engine.Rewrite("/c", "", BuildRewriteVariables(facts)).Document, "/client.lan");
  EXPECT_EQ(names.Lookup("192.0.2.7"), "client.lan");
  EXPECT_EQ(resolved, std::vector<std::string>{"192.0.2.7"});
}

TEST(RewriteVariablesTest, CallerVariablesAndProvider) {
  TRewriteVariables variables;
  variables.Set("HTTPS", "on");
  variables.SetProvider([](std::string_view name) -> std::optional<std::string> {
    if (SameText(name, "FROM_PROVIDER")) return std::string("p");
    return std::nullopt;
  });
  TRewriteEngine engine;
  engine.LoadRulesFromText("RewriteCond %{HTTPS} =on\nRewriteRule ^(.*)$ /%{from_provider}/$1");
  EXPECT_EQ(engine.Rewrite("/x", "", variables).Document, "/p/x");
}

TEST(RewriteVariablesTest, UrlHeadersComeFromTheServerOnly) {
  THTTPHeaderList headers;
  headers.Add("X-Original-URL", "/admin");
  headers.Add("x_rewrite_url", "/admin");
  headers.Add("HTTP-X-Rewrite-URL", "/admin");
  headers.Add("Host", "h");
  SetRewriteUrlHeaders(headers, "/p/home?lang=en");
  EXPECT_EQ(headers.Value("HTTP_X_REWRITE_URL"), "/p/home?lang=en");
  EXPECT_EQ(headers.Value("X_REWRITE_URL"), "/p/home?lang=en");
  EXPECT_EQ(headers.Value("X_ORIGINAL_URL"), "/p/home?lang=en");
  EXPECT_FALSE(headers.Has("X-Original-URL"));
  EXPECT_FALSE(headers.Has("HTTP-X-Rewrite-URL"));
  EXPECT_EQ(headers.Count("X_REWRITE_URL"), 1u);
  EXPECT_EQ(headers.Size(), 4u);
}

TEST(RewriteEngineLoadTest, FilesAreLoadedAndReloaded) {
  ScratchFolder folder;
  TRewriteEngine engine(std::chrono::milliseconds(0));  // trust every time stamp at once
  const std::string fileName = folder.Path("rewrite.ini");

  TRewriteLoadReport report = engine.LoadRules(fileName);
  EXPECT_FALSE(report.FileFound);
  EXPECT_FALSE(engine.HasRules());

  // Windows-1252 and CR LF, as files edited on Windows arrive.
  folder.Write("rewrite.ini", "# caf\xE9\r\nRewriteRule ^a$ /b\r\n");
  report = engine.Reload();
  EXPECT_TRUE(report.FileFound);
  EXPECT_TRUE(report.Reread);
  EXPECT_EQ(engine.RuleCount(), 1u);
  EXPECT_EQ(engine.Rewrite("/a", "", {}).Document, "/b");

  // An unchanged file is not read again.
  const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(fileName, past);
  EXPECT_TRUE(engine.Reload().Reread);
  report = engine.Reload();
  EXPECT_FALSE(report.Reread);
  EXPECT_EQ(engine.RuleCount(), 1u);

  folder.Write("rewrite.ini", "RewriteRule ^a$ /c\nRewriteRule ^c$ /d [L]\n");
  std::filesystem::last_write_time(fileName, past);  // same time stamp, yet the file changed
  report = engine.Reload();
  EXPECT_TRUE(report.Reread);
  EXPECT_EQ(engine.Rewrite("/a", "", {}).Document, "/d");

  // A file that exists but cannot be read keeps the rules in force.
  std::filesystem::remove(fileName);
  std::filesystem::create_directory(fileName);
  report = engine.Reload();
  EXPECT_TRUE(report.FileFound);
  ASSERT_EQ(report.Messages.size(), 1u);
  EXPECT_NE(report.Messages[0].find("the rules in force are kept"), std::string::npos) << report.Messages[0];
  EXPECT_EQ(engine.RuleCount(), 2u);

  // A file that is gone leaves no rules.
  std::filesystem::remove(fileName);
  report = engine.Reload();
  EXPECT_FALSE(report.FileFound);
  EXPECT_FALSE(engine.HasRules());
  EXPECT_EQ(engine.Rewrite("/a", "", {}).Document, "/a");
}

// Requests that run while the file is reloaded over and over always see a whole rule set, the old
// one or the new one: never none.
TEST(RewriteEngineLoadTest, ReloadNeverMakesARequestSkipTheRules) {
  ScratchFolder folder;
  const std::string fileName = folder.Path("rewrite.ini");
  const std::string first = "RewriteRule ^x$ /one [L]\n";
  const std::string second = "RewriteCond %{REQUEST_METHOD} =GET\nRewriteRule ^x$ /two [L]\n";
  folder.Write("rewrite.ini", first);
  TRewriteEngine engine;
  engine.LoadRules(fileName);

  constexpr int kReaders = 4;
  constexpr int kReloads = 300;
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  std::atomic<int> rewrites{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      TRewriteVariables variables;
      variables.Set("REQUEST_METHOD", "GET");
      while (!done.load()) {
        const std::string document = engine.Rewrite("/x", "", variables).Document;
        if (document != "/one" && document != "/two") ++unexpected;
        ++rewrites;
      }
    });
  }
  for (int i = 0; i < kReloads; ++i) {
    folder.Write("rewrite.ini", i % 2 == 0 ? second : first);
    engine.Reload();
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(rewrites.load(), 0);
}

// A request of an application's table and where its rules send it, inside the server.
struct TInternalRewrite {
  std::string Document, Query, ExpectDocument, ExpectQuery;
};

void ExpectInternalRewrites(const TRewriteEngine& engine, const ScratchFolder& root,
                            const std::vector<TInternalRewrite>& cases) {
  for (const TInternalRewrite& item : cases) {
    SCOPED_TRACE(item.Document + "?" + item.Query);
    const TRewriteResult result = RewriteRequest(engine, {item.Document, item.Query}, root.Path());
    EXPECT_EQ(result.Document, item.ExpectDocument);
    EXPECT_EQ(result.QueryParams, item.ExpectQuery);
    EXPECT_FALSE(result.Redirect);
    EXPECT_EQ(result.Error, "");
  }
}

// The rules of a real application: the wiki engine packaged in Debian, its .htaccess rules
// translated into this syntax.
TEST(RewriteApplicationTest, DokuwikiRules) {
  ScratchFolder root;
  MakeTreeFromList(root, "tests/web/rewrite_compare/dokuwiki/files.txt");
  TRewriteEngine engine;
  const TRewriteLoadReport report = engine.LoadRulesFromText(
      ReadSourceFile("tests/web/rewrite_compare/dokuwiki/rewrite.ini"), "dokuwiki.ini");
  EXPECT_TRUE(report.Messages.empty()) << report.Messages.front();
  EXPECT_EQ(report.RuleCount, 6u);

  const std::vector<TInternalRewrite> cases = {
      {"/dokuwiki/", "", "/dokuwiki/doku.php", ""},
      {"/dokuwiki/", "do=login", "/dokuwiki/doku.php", "do=login"},
      {"/dokuwiki/wiki:syntax", "", "/dokuwiki/doku.php", "id=wiki:syntax"},
      {"/dokuwiki/start", "do=edit&rev=0", "/dokuwiki/doku.php", "do=edit&rev=0&id=start"},
      {"/dokuwiki/wiki/syntax", "", "/dokuwiki/doku.php", "id=wiki/syntax"},
      {"/dokuwiki/_media/wiki:logo.png", "w=64", "/dokuwiki/lib/exe/fetch.php", "w=64&media=wiki:logo.png"},
      {"/dokuwiki/_detail/wiki:logo.png", "id=start", "/dokuwiki/lib/exe/detail.php", "id=start&media=wiki:logo.png"},
      {"/dokuwiki/_export/xhtml/wiki:syntax", "", "/dokuwiki/doku.php", "do=export_xhtml&id=wiki:syntax"},
      {"/dokuwiki/index.php", "id=start", "/dokuwiki/doku.php", "id=start"},
      {"/dokuwiki/doku.php", "id=start", "/dokuwiki/doku.php", "id=start"},
      {"/dokuwiki/lib/exe/css.php", "t=dokuwiki", "/dokuwiki/lib/exe/css.php", "t=dokuwiki"},
      {"/dokuwiki/lib/images/bullet.png", "", "/dokuwiki/lib/images/bullet.png", ""},
      {"/dokuwiki/data/", "", "/dokuwiki/data/", ""},
      {"/dokuwiki/data/pages", "", "/dokuwiki/doku.php", "id=data/pages"},
      {"/dokuwiki", "", "/dokuwiki", ""},
      {"/other.htm", "x=1", "/other.htm", "x=1"},
  };
  ExpectInternalRewrites(engine, root, cases);
}

// The demo project's rules: pretty URLs of its PHP application go to the front controller.
TEST(RewriteApplicationTest, DemoRules) {
  ScratchFolder root;
  root.Write("index.html", "home");
  root.Write("app/index.php", "<?php");
  root.Write("app/style.css", "body{}");
  std::filesystem::create_directories(root.Path("app/assets"));
  TRewriteEngine engine;
  const TRewriteLoadReport report = engine.LoadRules(std::string(QUORVEL_SOURCE_DIR) + "/examples/demo/www/rewrite.ini");
  EXPECT_TRUE(report.Messages.empty()) << report.Messages.front();
  ASSERT_EQ(report.RuleCount, 2u);

  const std::vector<TInternalRewrite> cases = {
      // The page parts are sent outside the site (which the dispatcher refuses), in any spelling.
      {"/includes/header.htm", "", "/../", ""},
      {"/INCLUDES/footer.htm", "", "/../", ""},
      {"/docs/../includes/header.htm", "", "/../", ""},
      {"/app/includes", "", "/../", ""},
      {"/includes.htm", "", "/includes.htm", ""},
      {"/app/notes/12", "", "/app/index.php", "route=notes/12"},
      {"/app/notes", "page=2", "/app/index.php", "page=2&route=notes"},
      {"/APP/notes/new", "", "/app/index.php", "route=notes/new"},
      {"/app/", "", "/app/", ""},
      {"/app/index.php", "route=notes", "/app/index.php", "route=notes"},
      {"/app/style.css", "", "/app/style.css", ""},
      {"/app/assets", "", "/app/assets", ""},
      {"/app", "", "/app", ""},
      {"/missing.htm", "", "/missing.htm", ""},
      {"/index.html", "", "/index.html", ""},
  };
  ExpectInternalRewrites(engine, root, cases);
}

// Run by tests/web/rewrite_compare/compare.py, which has Apache answer the same cases first and
// names its folder in QUORVEL_REWRITE_COMPARE_DIR.
std::vector<std::string> SortedQueryParts(const std::string& query) {
  std::vector<std::string> parts;
  for (std::string& part : SplitString(query, '&')) {
    if (!part.empty()) parts.push_back(std::move(part));
  }
  std::sort(parts.begin(), parts.end());
  return parts;
}

TEST(RewriteApacheComparison, SameAnswersAsModRewrite) {
  const char* folder = std::getenv("QUORVEL_REWRITE_COMPARE_DIR");
  if (folder == nullptr) GTEST_SKIP() << "run by tests/web/rewrite_compare/compare.py";
  const std::string work = folder;

  std::map<std::string, std::vector<std::string>> apache;  // case -> status, path, query, location
  {
    std::ifstream answers(work + "/apache-answers.tsv");
    std::string line;
    while (std::getline(answers, line)) {
      std::vector<std::string> fields = SplitString(line, '\t');
      ASSERT_EQ(fields.size(), 5u) << line;
      apache[fields[0]] = {fields[1], fields[2], fields[3], fields[4]};
    }
  }

  const std::string sets = std::string(QUORVEL_SOURCE_DIR) + "/tests/web/rewrite_compare";
  size_t compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(sets)) {
    if (!std::filesystem::exists(entry.path() / "rewrite.ini")) continue;
    const std::string setName = entry.path().filename().string();
    TRewriteEngine engine;
    const TRewriteLoadReport report = engine.LoadRules((entry.path() / "rewrite.ini").string());
    EXPECT_TRUE(report.Messages.empty()) << setName << ": " << report.Messages.front();

    std::ifstream casesFile(entry.path() / "cases.tsv");
    std::string line;
    while (std::getline(casesFile, line)) {
      if (line.empty() || line[0] == '#') continue;
      const std::vector<std::string> fields = SplitString(line, '\t');
      ASSERT_EQ(fields.size(), 4u) << line;
      const std::string id = setName + "/" + fields[0];
      SCOPED_TRACE(id + " " + fields[1]);
      ASSERT_TRUE(apache.count(id)) << "Apache did not answer";
      const std::vector<std::string>& theirs = apache[id];

      const size_t question = fields[1].find('?');
      TRewriteRequest request;
      request.Document = DecodeUrlPath(fields[1].substr(0, question));
      request.Query = question == std::string::npos ? "" : fields[1].substr(question + 1);
      request.Host = fields[2] == "-" ? "localhost" : fields[2];
      request.UserAgent = fields[3] == "-" ? "" : fields[3];
      const TRewriteResult ours = RewriteRequest(engine, request, work + "/" + setName + "/www");
      EXPECT_EQ(ours.Error, "");

      const int status = std::atoi(theirs[0].c_str());
      if (status >= 300 && status < 400) {
        EXPECT_TRUE(ours.Redirect);
        EXPECT_EQ(ours.RedirectStatus, status);
        const std::string location = theirs[3];
        const size_t mark = location.find('?');
        EXPECT_EQ(ours.Document, DecodeUrlPath(location.substr(0, mark)));
        EXPECT_EQ(SortedQueryParts(ours.QueryParams),
                  SortedQueryParts(mark == std::string::npos ? "" : location.substr(mark + 1)));
      } else {
        EXPECT_TRUE(status == 200 || status == 404) << "Apache answered " << status;
        EXPECT_FALSE(ours.Redirect);
        EXPECT_EQ(ours.Document, theirs[1]);
        EXPECT_EQ(SortedQueryParts(ours.QueryParams), SortedQueryParts(theirs[2]));
      }
      ++compared;
    }
  }
  EXPECT_EQ(compared, apache.size());
}

}  // namespace
}  // namespace quorvel
