#include "web/uCGIEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "web/uQuorvelHTTPRequestInfo.h"

namespace quorvel {
namespace {

TQuorvelHTTPRequestInfo Request(const std::string& command, const std::string& document, const std::string& query,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string& body = "") {
  TQuorvelHTTPRequestInfo request;
  request.Command = command;
  request.Version = "HTTP/1.1";
  request.Document = document;
  request.QueryParams = query;
  request.FormParams = body;
  request.UnparsedParams = body.empty() || query.empty() ? body + query : body + "&" + query;
  request.RemoteIP = "127.0.0.1";
  for (const auto& [name, value] : headers) request.RawHeaders.Add(name, value);
  request.Host = request.RawHeaders.Value("Host");
  return request;
}

std::string ValueOf(const TCGIVariableList& list, const std::string& name) {
  for (const auto& [entryName, value] : list)
    if (entryName == name) return value;
  return "<absent>";
}

std::vector<std::string> NamesOf(const TCGIVariableList& list) {
  std::vector<std::string> names;
  for (const auto& entry : list) names.push_back(entry.first);
  return names;
}

TCGIEnvironmentInput Input(const TQuorvelHTTPRequestInfo& request) {
  TCGIEnvironmentInput input;
  input.Request = &request;
  input.ServerSoftware = "Quorvel";
  input.LocalIP = "127.0.0.1";
  input.LocalPort = 8080;
  input.RemoteHost = "localhost";
  input.DocumentRoot = "/srv/www";
  input.ScriptFileName = "/srv/www/app.php";
  input.ServerAdmin = "admin@example.org";
  input.PHPIniPath = "/usr/bin";
  input.ProgramEnvironment = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/u"}};
  return input;
}

TEST(CGIEnvironmentTest, SmallRulesOfSingleVariables) {
  EXPECT_EQ(CGIScriptURL("/cgi-bin/tool.EXE/more/path"), "/cgi-bin/tool.EXE");
  EXPECT_EQ(CGIScriptURL("/a.php"), "/a.php");
  EXPECT_EQ(CGIServerName("localhost:8080", 8080), "localhost");
  EXPECT_EQ(CGIServerName("localhost:9090", 8080), "localhost:9090");
  EXPECT_EQ(CGIServerName("[::1]:8080", 8080), "[::1]");
  EXPECT_EQ(CGIServerName("localhost:80800", 8080), "localhost:80800");
  EXPECT_EQ(CGIRequestURI("/a.php", "x=1", ""), "/a.php?x=1");
  EXPECT_EQ(CGIRequestURI("/a.php", "  ", ""), "/a.php");
  EXPECT_EQ(CGIRequestURI("/index.php", "route=notes/12", " /notes/12?x=1 "), "/notes/12?x=1");
}

TEST(CGIEnvironmentTest, ContentLengthIsTheBodysLength) {
  TQuorvelHTTPRequestInfo withHeader = Request("POST", "/a", "", {{"Content-Length", "3"}}, "abc");
  EXPECT_EQ(CGIContentLength(withHeader), "3");
  // A chunked body has no Content-Length header; the program still has to learn its length.
  TQuorvelHTTPRequestInfo chunked = Request("POST", "/a", "", {{"Transfer-Encoding", "chunked"}}, "abcde");
  EXPECT_EQ(CGIContentLength(chunked), "5");
  EXPECT_EQ(CGIContentLength(Request("GET", "/a", "", {})), "");
  EXPECT_EQ(CGIContentLength(Request("POST", "/a", "", {{"Content-Length", "0"}})), "0");
}

TEST(CGIEnvironmentTest, HeaderVariablesComeFromTheDashedNameOnly) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
  };
  const Case cases[] = {
      {{{"Accept-Language", "de"}}, "de"},
      {{{"accept-language", "de"}}, "de"},
      {{{"Accept_Language", "evil"}}, ""},
      {{{"Accept_Language", "evil"}, {"Accept-Language", "good"}}, "good"},
      {{{"Accept-Language", "good"}, {"Accept_Language", "evil"}}, "good"},
  };
  for (const Case& c : cases) {
    const TQuorvelHTTPRequestInfo request = Request("GET", "/a", "", c.headers);
    EXPECT_EQ(CGIHeaderVariableValue(request, "HTTP_ACCEPT_LANGUAGE"), c.expected);
    EXPECT_EQ(ValueOf(BuildCGIVariables(Input(request)), "HTTP_ACCEPT_LANGUAGE"), c.expected);
  }
}

TEST(CGIEnvironmentTest, VariablesInTheirOrder) {
  const TQuorvelHTTPRequestInfo request =
      Request("POST", "/app.php", "a=1", {{"Host", "localhost:8080"}, {"Content-Type", "text/plain"},
                                          {"Content-Length", "2"}, {"User-Agent", "ua"}, {"Cookie", "c=1"},
                                          {"Cookie", "second=2"}},
              "hi");
  TCGIEnvironmentInput input = Input(request);
  input.PathInfo = "/extra";
  input.CustomEnvList = {{"QUORVEL_PATH", "/opt/q"}, {"PATH", "/custom"}};
  const TCGIVariableList variables = BuildCGIVariables(input);

  const std::vector<std::string> expectedNames = {
      "SERVER_SOFTWARE", "HTTP_CONTENT_TYPE", "CONTENT_TYPE", "HTTP_X_REWRITE_URL", "URL", "PHPRC",
      "REDIRECT_STATUS", "HTTP_REDIRECT_STATUS", "CONTENT_LENGTH", "HTTP_CONTENT_LENGTH",
      "SERVER_NAME", "SERVER_PROTOCOL", "SERVER_PORT", "GATEWAY_INTERFACE", "REQUEST_METHOD", "SCRIPT_NAME",
      "PHP_SELF", "QUERY_STRING", "REMOTE_ADDR", "REMOTE_HOST", "PATH", "PATH_INFO", "REQUEST_URI",
      "PATH_TRANSLATED", "SCRIPT_FILENAME", "HTTP_DATE", "HTTP_CACHE_CONTROL", "HTTP_ACCEPT", "HTTP_FROM",
      "HTTP_HOST", "HTTP_IF_MODIFIED_SINCE", "HTTP_REFERER", "HTTP_CONTENT_ENCODING", "HTTP_CONTENT_VERSION",
      "HTTP_DERIVED_FROM", "HTTP_EXPIRES", "HTTP_TITLE", "HTTP_CONNECTION", "HTTP_AUTHORIZATION",
      "HTTP_ACCEPT_LANGUAGE", "HTTP_ACCEPT_ENCODING", "HTTP_USER_AGENT", "HTTP_COOKIE", "SERVER_ADDR",
      "DOCUMENT_ROOT", "SERVER_ADMIN", "QUORVEL_PATH"};
  EXPECT_EQ(NamesOf(variables), expectedNames);
  EXPECT_EQ(ValueOf(variables, "QUERY_STRING"), "a=1");
  EXPECT_EQ(ValueOf(variables, "REQUEST_URI"), "/app.php?a=1");
  EXPECT_EQ(ValueOf(variables, "HTTP_X_REWRITE_URL"), "/app.php?a=1");
  EXPECT_EQ(ValueOf(variables, "SERVER_NAME"), "localhost");
  EXPECT_EQ(ValueOf(variables, "HTTP_COOKIE"), "c=1");
  // The configured list cannot replace a request variable.
  EXPECT_EQ(ValueOf(variables, "PATH"), "/usr/bin:/bin");

  input.PHPSupport = false;
  input.PathInfo.clear();
  input.ServerSoftware.reset();
  const TCGIVariableList plain = BuildCGIVariables(input);
  for (const char* name : {"PHPRC", "REDIRECT_STATUS", "HTTP_REDIRECT_STATUS", "REDIRECT_URL", "PATH_INFO",
                           "PATH_TRANSLATED", "SERVER_SOFTWARE"})
    EXPECT_EQ(ValueOf(plain, name), "<absent>") << name;
}

TEST(CGIEnvironmentTest, RewrittenRequestsKeepTheServersURLAndTheNewQuery) {
  // A client naming the rewrite headers itself changes nothing.
  TQuorvelHTTPRequestInfo request =
      Request("GET", "/app/index.php", "route=notes/12",
              {{"HTTP_X_REWRITE_URL", "/forged"}, {"X-Rewrite-URL", "/forged"}, {"X-Original-URL", "/forged"}});
  request.UnparsedParams = "stale=original";  // what the request line carried before rewriting
  TCGIEnvironmentInput input = Input(request);
  input.OriginalURL = "/app/notes/12";
  const TCGIVariableList rewritten = BuildCGIVariables(input);
  EXPECT_EQ(ValueOf(rewritten, "QUERY_STRING"), "route=notes/12");
  EXPECT_EQ(ValueOf(rewritten, "REQUEST_URI"), "/app/notes/12");
  EXPECT_EQ(ValueOf(rewritten, "HTTP_X_REWRITE_URL"), "/app/notes/12");
  EXPECT_EQ(ValueOf(rewritten, "REDIRECT_URL"), "/app/notes/12");
  EXPECT_EQ(ValueOf(rewritten, "SCRIPT_NAME"), "/app/index.php");

  input.OriginalURL.clear();
  const TCGIVariableList direct = BuildCGIVariables(input);
  EXPECT_EQ(ValueOf(direct, "HTTP_X_REWRITE_URL"), "/app/index.php?route=notes/12");
  // Without a rewrite there is no REDIRECT_URL: php-cgi would hide PATH_INFO for any.
  EXPECT_EQ(ValueOf(direct, "REDIRECT_URL"), "<absent>");
}

TEST(CGIEnvironmentTest, RequestsOverTlsSayHttpsOnAndNoClientCanClaimIt) {
  TQuorvelHTTPRequestInfo request = Request("GET", "/a.php", "", {{"HTTPS", "on"}});
  TCGIEnvironmentInput input = Input(request);
  EXPECT_EQ(ValueOf(BuildCGIVariables(input), "HTTPS"), "<absent>");
  input.Secure = true;
  input.LocalPort = 8443;
  const TCGIVariableList secure = BuildCGIVariables(input);
  EXPECT_EQ(ValueOf(secure, "HTTPS"), "on");
  EXPECT_EQ(ValueOf(secure, "SERVER_PORT"), "8443");
}

TEST(CGIEnvironmentTest, TheEnvironmentBlockKeepsRequestNamesForTheRequest) {
  const TCGIVariableList variables = {{"QUERY_STRING", "a=1"}, {"PATH", "/usr/bin"}, {"PHPRC", "/usr/bin"}};
  const TCGIVariableList program = {{"HOME", "/home/u"},        {"PATH", "/elsewhere"},  {"HTTP_PROXY", "http://p"},
                                    {"http_proxy", "http://p"}, {"PATH_INFO", "/leaked"}, {"PHPRC", "/etc/evil"},
                                    {"LANG", "C.UTF-8"},        {"NUL", std::string("a\0b", 3)}};
  const std::vector<std::string> block = BuildCGIEnvironmentBlock(variables, program);
  const std::vector<std::string> expected = {"QUERY_STRING=a=1",      "PATH=/usr/bin", "PHPRC=/usr/bin",
                                             "HOME=/home/u",          "http_proxy=http://p",
                                             "LANG=C.UTF-8",          "NUL=ab"};
  EXPECT_EQ(block, expected);
}

TEST(CGIEnvironmentTest, NoHeaderReachesAnotherName) {
  // Headers a client might try: none of them may appear under any name but the fixed HTTP_ list.
  const TQuorvelHTTPRequestInfo request =
      Request("GET", "/a", "", {{"Proxy", "http://evil"}, {"Path", "/evil"}, {"LD_PRELOAD", "/evil.so"},
                                {"Ld-Preload", "/evil.so"}, {"PHPRC", "/evil"}, {"Redirect-Status", "500"},
                                {"Query-String", "evil"}, {"Content_Type", "evil"}});
  const TCGIVariableList variables = BuildCGIVariables(Input(request));
  for (const auto& [name, value] : variables) EXPECT_EQ(value.find("evil"), std::string::npos) << name;
  EXPECT_EQ(ValueOf(variables, "HTTP_PROXY"), "<absent>");
  EXPECT_EQ(ValueOf(variables, "REDIRECT_STATUS"), "200");
}

}  // namespace
}  // namespace quorvel
