#include "web/uCGIEnvironment.h"

#include <algorithm>
#include <set>

#include "platform/Strings.h"
#include "web/uQuorvelHTTPRequestInfo.h"

namespace quorvel {
namespace {

constexpr std::string_view kGatewayInterface = "CGI/1.1";
constexpr std::string_view kRedirectStatus = "200";
constexpr std::string_view kHeaderVariablePrefix = "HTTP_";
// Folders and shell of the system that programs written for it look for; passed when set.
constexpr std::string_view kSystemVariables[] = {"SystemRoot", "COMSPEC", "WINDIR"};

// RFC 3875 4.1 meta-variables and the ones this server adds for interpreters.
const std::set<std::string, std::less<>> kRequestVariableNames = {
    "AUTH_TYPE",       "CONTENT_LENGTH",  "CONTENT_TYPE",    "GATEWAY_INTERFACE", "PATH_INFO",
    "PATH_TRANSLATED", "QUERY_STRING",    "REMOTE_ADDR",     "REMOTE_HOST",       "REMOTE_IDENT",
    "REMOTE_USER",     "REQUEST_METHOD",  "SCRIPT_NAME",     "SERVER_NAME",       "SERVER_PORT",
    "SERVER_PROTOCOL", "SERVER_SOFTWARE", "URL",             "PHPRC",             "REDIRECT_STATUS",
    "REDIRECT_URL",    "PHP_SELF",        "REQUEST_URI",     "SCRIPT_FILENAME",   "SERVER_ADDR",
    "DOCUMENT_ROOT",   "SERVER_ADMIN",    "HTTPS",
};

// A NUL would silently cut the value short in the child's envp.
std::string WithoutNul(std::string_view value) {
  std::string clean(value);
  std::erase(clean, '\0');
  return clean;
}

std::optional<std::string> LookupVariable(const TCGIVariableList& list, std::string_view name) {
  for (const auto& [entryName, value] : list)
    if (entryName == name) return value;
  return std::nullopt;
}

// Appends name=value unless the name is already present: the first value of a name wins.
class TVariableCollector {
 public:
  void Add(std::string_view name, std::string_view value) {
    if (name.empty() || names_.count(name) > 0) return;
    names_.emplace(name);
    list_.emplace_back(std::string(name), WithoutNul(value));
  }
  TCGIVariableList Take() { return std::move(list_); }

 private:
  std::set<std::string, std::less<>> names_;
  TCGIVariableList list_;
};

}  // namespace

const std::vector<std::string_view> kCGIPassedHeaderVariables = {
    "HTTP_DATE",          "HTTP_CACHE_CONTROL",   "HTTP_ACCEPT",          "HTTP_FROM",
    "HTTP_HOST",          "HTTP_IF_MODIFIED_SINCE", "HTTP_REFERER",       "HTTP_CONTENT_ENCODING",
    "HTTP_CONTENT_VERSION", "HTTP_DERIVED_FROM",  "HTTP_EXPIRES",         "HTTP_TITLE",
    "HTTP_CONNECTION",    "HTTP_AUTHORIZATION",   "HTTP_ACCEPT_LANGUAGE", "HTTP_ACCEPT_ENCODING",
};

std::string CGIScriptURL(std::string_view document) {
  static constexpr std::string_view kProgramExtension = ".exe";
  const size_t found = FindNoCase(document, kProgramExtension);
  if (found == std::string_view::npos) return std::string(document);
  return std::string(document.substr(0, found + kProgramExtension.size()));
}

std::string CGIServerName(std::string_view host, int localPort) {
  const std::string portSuffix = ":" + std::to_string(localPort);
  if (host.size() > portSuffix.size() && host.ends_with(portSuffix)) host.remove_suffix(portSuffix.size());
  return std::string(host);
}

std::string CGIRequestURI(std::string_view document, std::string_view queryParams, std::string_view originalURL) {
  const std::string original = Trim(originalURL);
  if (!original.empty()) return original;
  std::string uri(document);
  if (!Trim(queryParams).empty()) uri.append("?").append(queryParams);
  return uri;
}

std::string CGIContentLength(const TQuorvelHTTPRequestInfo& request) {
  if (const std::string* header = request.RawHeaders.Find("Content-Length")) return *header;
  if (!request.FormParams.empty()) return std::to_string(request.FormParams.size());
  return {};
}

std::string CGIHeaderVariableValue(const TQuorvelHTTPRequestInfo& request, std::string_view variable) {
  if (!StartsWithNoCase(variable, kHeaderVariablePrefix)) return {};
  // HTTP writes field names with "-"; the "_" spelling is what CGI makes of them, never a name a
  // client may use to reach the variable.
  const std::string headerName = ReplaceAll(variable.substr(kHeaderVariablePrefix.size()), "_", "-");
  return request.RawHeaders.Value(headerName);
}

bool IsCGIRequestVariableName(std::string_view name) {
  // Case-sensitive like the environment: a user's lower-case http_proxy is a proxy setting, not a
  // request header.
  return name.starts_with(kHeaderVariablePrefix) || kRequestVariableNames.count(name) > 0;
}

TCGIVariableList BuildCGIVariables(const TCGIEnvironmentInput& input) {
  const TQuorvelHTTPRequestInfo& request = *input.Request;
  const std::string url = CGIScriptURL(request.Document);
  const std::string requestURI = CGIRequestURI(request.Document, request.QueryParams, input.OriginalURL);
  const std::string contentType = request.RawHeaders.Value("Content-Type");
  const std::string contentLength = CGIContentLength(request);

  TVariableCollector variables;
  if (input.ServerSoftware) variables.Add("SERVER_SOFTWARE", *input.ServerSoftware);
  variables.Add("HTTP_CONTENT_TYPE", contentType);
  variables.Add("CONTENT_TYPE", contentType);
  variables.Add("HTTP_X_REWRITE_URL", requestURI);
  variables.Add("URL", url);
  if (input.PHPSupport) {
    variables.Add("PHPRC", input.PHPIniPath);
    // php-cgi refuses to run without it (cgi.force_redirect): it proves a server started it.
    variables.Add("REDIRECT_STATUS", kRedirectStatus);
    variables.Add("HTTP_REDIRECT_STATUS", kRedirectStatus);
    // Only for a rewritten request: php-cgi takes any REDIRECT_URL, even an empty one, as the sign
    // of an internal redirect and then hides PATH_INFO from the script.
    if (!Trim(input.OriginalURL).empty()) variables.Add("REDIRECT_URL", requestURI);
  }
  variables.Add("CONTENT_LENGTH", contentLength);
  variables.Add("HTTP_CONTENT_LENGTH", contentLength);
  variables.Add("SERVER_NAME", CGIServerName(request.Host, input.LocalPort));
  variables.Add("SERVER_PROTOCOL", request.Version);
  variables.Add("SERVER_PORT", std::to_string(input.LocalPort));
  variables.Add("GATEWAY_INTERFACE", kGatewayInterface);
  variables.Add("REQUEST_METHOD", request.Command);
  variables.Add("SCRIPT_NAME", url);
  variables.Add("PHP_SELF", url);
  // The query as it stands after the rewrite rules, for every method (never a body folded in).
  variables.Add("QUERY_STRING", request.QueryParams);
  variables.Add("REMOTE_ADDR", request.RemoteIP);
  variables.Add("REMOTE_HOST", input.RemoteHost);
  for (std::string_view name : kSystemVariables)
    if (auto value = LookupVariable(input.ProgramEnvironment, name)) variables.Add(name, *value);
  variables.Add("PATH", LookupVariable(input.ProgramEnvironment, "PATH").value_or(""));
  if (!input.PathInfo.empty()) variables.Add("PATH_INFO", input.PathInfo);
  variables.Add("REQUEST_URI", requestURI);
  if (!input.PathInfo.empty()) variables.Add("PATH_TRANSLATED", input.ScriptFileName);
  variables.Add("SCRIPT_FILENAME", input.ScriptFileName);
  for (std::string_view name : kCGIPassedHeaderVariables) variables.Add(name, CGIHeaderVariableValue(request, name));
  variables.Add("HTTP_USER_AGENT", request.RawHeaders.Value("User-Agent"));
  variables.Add("HTTP_COOKIE", request.RawHeaders.Value("cookie"));
  variables.Add("SERVER_ADDR", input.LocalIP);
  variables.Add("DOCUMENT_ROOT", input.DocumentRoot);
  variables.Add("SERVER_ADMIN", input.ServerAdmin);
  if (input.Secure) variables.Add("HTTPS", "on");
  for (const auto& [name, value] : input.CustomEnvList) variables.Add(name, value);
  return variables.Take();
}

std::vector<std::string> BuildCGIEnvironmentBlock(const TCGIVariableList& variables,
                                                  const TCGIVariableList& programEnvironment) {
  std::set<std::string, std::less<>> present;
  std::vector<std::string> block;
  block.reserve(variables.size() + programEnvironment.size());
  for (const auto& [name, value] : variables) {
    if (!present.emplace(name).second) continue;
    block.push_back(name + "=" + value);
  }
  for (const auto& [name, value] : programEnvironment) {
    if (IsCGIRequestVariableName(name) || !present.emplace(name).second) continue;
    block.push_back(name + "=" + WithoutNul(value));
  }
  return block;
}

}  // namespace quorvel
