#pragma once
// The CGI/1.1 environment of one request (RFC 3875 section 4.1), as a list of name=value pairs in
// the order the runner hands them to the program, and the envp built from it. Pure: everything it
// needs comes in TCGIEnvironmentInput.
//
// Security choices:
//  - Only a fixed list of request headers becomes HTTP_ variables, each looked up by its name as
//    HTTP writes it ("Accept-Language"). A header spelled with "_" ("Accept_Language") is never
//    used, so two spellings cannot override each other; no header can reach HTTP_PROXY (httpoxy),
//    PATH, LD_PRELOAD, PHPRC or any other name.
//  - The URL before rewriting (HTTP_X_REWRITE_URL, REDIRECT_URL, REQUEST_URI) is the server's own
//    value, never a request header. REDIRECT_URL exists only for a rewritten request.
//  - Each name appears once; the first entry wins, so the request's variables come before the
//    configured ones and the program's environment, and nothing later can shadow them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

class TQuorvelHTTPRequestInfo;

using TCGIVariable = std::pair<std::string, std::string>;
using TCGIVariableList = std::vector<TCGIVariable>;

struct TCGIEnvironmentInput {
  const TQuorvelHTTPRequestInfo* Request = nullptr;
  std::optional<std::string> ServerSoftware;  // set when the runner has a server
  std::string LocalIP;                        // the connection's local address and port
  int LocalPort = 0;
  bool Secure = false;  // the request came over TLS: HTTPS=on, so applications build https links
  std::string RemoteHost;                     // reverse lookup of RemoteIP ("localhost" when it failed)
  std::string PathInfo;
  std::string DocumentRoot;
  std::string ScriptFileName;  // the script's absolute path
  std::string ServerAdmin;
  bool PHPSupport = true;
  std::string PHPIniPath;  // PHPRC: the interpreter's folder
  // The URL as the client asked for it, before the rewrite rules ("/app/notes/12?x=1"); empty when
  // the request was not rewritten.
  std::string OriginalURL;
  TCGIVariableList CustomEnvList;  // the program's published variables
  // The program's environment table (SystemRoot, COMSPEC, WINDIR and PATH are taken from it, and
  // the rest follows the CGI variables in the child's envp).
  TCGIVariableList ProgramEnvironment;
};

// The names of request headers that become HTTP_ variables, in their order.
extern const std::vector<std::string_view> kCGIPassedHeaderVariables;

// Document cut after its first ".exe" (ASCII case ignored); otherwise unchanged.
std::string CGIScriptURL(std::string_view document);
// The Host header without ":" + the local port ("localhost:8080" on port 8080 -> "localhost").
std::string CGIServerName(std::string_view host, int localPort);
// Document + "?" + the query when there is one; the original URL as it stands after a rewrite.
std::string CGIRequestURI(std::string_view document, std::string_view queryParams, std::string_view originalURL);
// CONTENT_LENGTH: the header's value; for a body that came without one (chunked, or ended by the
// client closing), its real length, so the program can read it.
std::string CGIContentLength(const TQuorvelHTTPRequestInfo& request);
// "HTTP_ACCEPT_LANGUAGE" -> the request header "Accept-Language", "" when absent.
std::string CGIHeaderVariableValue(const TQuorvelHTTPRequestInfo& request, std::string_view variable);

// The request's variables then CustomEnvList, each name once, in order.
TCGIVariableList BuildCGIVariables(const TCGIEnvironmentInput& input);

// "NAME=value" strings for the child: the CGI variables, then the program's environment without
// the names that belong to a CGI request (HTTP_*, the meta-variables) and without names already set.
std::vector<std::string> BuildCGIEnvironmentBlock(const TCGIVariableList& variables,
                                                  const TCGIVariableList& programEnvironment);

// Names a request sets; the program's environment may not bring its own values for them.
bool IsCGIRequestVariableName(std::string_view name);

}  // namespace quorvel
