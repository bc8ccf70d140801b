/*
 * Decides whether a request may use a control URL, and where the redirects of those URLs may
 * point. ControlUrlOf maps a decoded path to an action. IsControlRequestAllowed requires both a
 * loopback peer address and a Host header that names this machine. ControlOrigins expands the same
 * names the Host check accepts into one origin per listener.
 */
#include "web/uControlUrls.h"

#include <arpa/inet.h>

#include "platform/Strings.h"
#include "web/uURLCoding.h"

namespace quorvel {
namespace {

// The names of this machine a local browser may use; the project's [Main] HostName joins them.
constexpr std::string_view kLocalHostNames[] = {"127.0.0.1", "localhost", "[::1]"};

}  // namespace

// Whole-path match with letter case ignored, so a trailing slash or an extra segment gives None.
TControlUrl ControlUrlOf(std::string_view document) {
  if (SameText(document, "/quorvel/shutdown")) return TControlUrl::Shutdown;
  if (SameText(document, "/quorvel/lockcd")) return TControlUrl::LockCD;
  if (SameText(document, "/quorvel/unlockcd")) return TControlUrl::UnlockCD;
  if (SameText(document, "/quorvel/start")) return TControlUrl::Start;
  return TControlUrl::None;
}

bool IsLoopbackAddress(std::string_view ip) {
  std::string text(ip);
  in_addr v4{};
  // Any address whose top byte is 127 counts, such as 127.5.6.7. A host name that is not an IP
  // literal fails both parses and gives false.
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 loopback address seen through an IPv6 socket.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool IsLocalHostHeader(std::string_view host, std::string_view projectHostName) {
  std::string name = Trim(host);
  // A bracketed IPv6 literal keeps its brackets so it can match "[::1]". For example, "[::1]:8080"
  // becomes "[::1]". An unclosed bracket is refused, and so is anything after "]" other than a
  // port.
  if (!name.empty() && name.front() == '[') {
    size_t close = name.find(']');
    if (close == std::string::npos) return false;
    std::string rest = name.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    name = name.substr(0, close + 1);
  } else if (size_t colon = name.find(':'); colon != std::string::npos) {
    // The name is cut at the first colon, so "localhost:8080" becomes "localhost".
    name = name.substr(0, colon);
  }
  // A Host made only of a port, such as ":80", leaves nothing to match.
  if (name.empty()) return false;
  for (std::string_view local : kLocalHostNames)
    if (SameText(name, local)) return true;
  return !projectHostName.empty() && SameText(name, projectHostName);
}

bool IsControlRequestAllowed(std::string_view peerIP, std::string_view host, std::string_view projectHostName) {
  return IsLoopbackAddress(peerIP) && IsLocalHostHeader(host, projectHostName);
}

std::string ControlRedirectLocation(std::string_view target, std::string_view document) {
  // The query and fragment are split off before decoding, so an encoded "?" or "#" stays part of
  // the path. For example, "../good.htm?x=1" from document "/app/page" gives the suffix "?x=1" and
  // the path "/app/../good.htm" before SiteLocalPath.
  const size_t suffixStart = target.find_first_of("?#");
  const std::string_view suffix = suffixStart == std::string_view::npos ? std::string_view() : target.substr(suffixStart);
  std::string path = DecodeUrlPath(target.substr(0, suffixStart));
  if (path.empty()) {
    // A target with no path, such as "?a", leads back to the requesting document.
    path = document;
  } else if (path.front() != '/' && path.front() != '\\') {
    // RFC 3986 5.2.3: a relative path continues the request's folder.
    const size_t slash = document.rfind('/');
    path.insert(0, slash == std::string_view::npos ? std::string_view("/") : document.substr(0, slash + 1));
  }
  return SiteLocalPath(path) + std::string(suffix);
}

std::vector<TOrigin> ControlOrigins(const std::vector<TControlListener>& listeners, std::string_view projectHostName) {
  std::vector<std::string> hosts(std::begin(kLocalHostNames), std::end(kLocalHostNames));
  if (!projectHostName.empty()) hosts.push_back(ToLowerAscii(projectHostName));
  std::vector<TOrigin> origins;
  for (const TControlListener& listener : listeners)
    for (const std::string& host : hosts) origins.push_back({listener.Secure ? "https" : "http", host, listener.Port});
  return origins;
}

}  // namespace quorvel
