#include "web/uRequestSite.h"

#include <algorithm>
#include <cctype>

#include "platform/Strings.h"

namespace quorvel {
namespace {

constexpr int kHttpDefaultPort = 80;
constexpr int kHttpsDefaultPort = 443;
constexpr int kMaxPort = 65535;
constexpr size_t kMaxPortDigits = 5;
// A header value is echoed into the log only this far: the log records the refusal, not
// whatever a client chose to send.
constexpr size_t kMaxLoggedValueBytes = 160;

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// RFC 3986 3.2.2 reg-name, without the percent-encoded and sub-delims forms a browser never
// puts in a serialized origin.
bool IsHostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool IsIPv6LiteralChar(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }

int DefaultPortOf(std::string_view scheme) {
  if (scheme == "http") return kHttpDefaultPort;
  if (scheme == "https") return kHttpsDefaultPort;
  return 0;
}

// "host[:port]" as RFC 3986 3.2.2 and 3.2.3 write it; userinfo is refused (browsers never send it
// in Origin or Referer, and "http://localhost:80@evil.example" must not read as localhost).
bool ParseAuthority(std::string_view authority, TOrigin& origin) {
  std::string_view host;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    host = authority.substr(0, close + 1);
    if (!std::all_of(host.begin() + 1, host.end() - 1, IsIPv6LiteralChar)) return false;
    rest = authority.substr(close + 1);
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostNameChar)) return false;
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  origin.Host = ToLowerAscii(host);
  origin.Port = DefaultPortOf(origin.Scheme);
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  const std::string_view digits = rest.substr(1);
  if (digits.empty() || digits.size() > kMaxPortDigits) return false;
  int port = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    port = port * 10 + (c - '0');
  }
  if (port == 0 || port > kMaxPort) return false;
  origin.Port = port;
  return true;
}

// "scheme://authority" followed by what ends the authority (RFC 3986 3.2); afterAuthority
// receives that rest.
std::optional<TOrigin> ParseSchemeAndAuthority(std::string_view text, std::string_view& afterAuthority) {
  const size_t separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, separator);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front())) || !std::all_of(scheme.begin(), scheme.end(), IsSchemeChar))
    return std::nullopt;
  TOrigin origin;
  origin.Scheme = ToLowerAscii(scheme);
  const std::string_view rest = text.substr(separator + 3);
  const size_t end = rest.find_first_of("/?#");
  afterAuthority = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (!ParseAuthority(rest.substr(0, end), origin)) return std::nullopt;
  return origin;
}

bool IsOwn(const TOrigin& origin, const std::vector<TOrigin>& ownOrigins) {
  return std::find(ownOrigins.begin(), ownOrigins.end(), origin) != ownOrigins.end();
}

// The value as it may appear in a log line: shortened, control characters replaced.
std::string LoggedValue(std::string_view value) {
  std::string text(value.substr(0, kMaxLoggedValueBytes));
  for (char& c : text)
    if (std::iscntrl(static_cast<unsigned char>(c))) c = '?';
  if (value.size() > kMaxLoggedValueBytes) text += "...";
  return text;
}

TSiteDecision Refuse(TSiteRefusal refusal, std::string_view what, std::string_view value) {
  return {refusal, std::string(what) + " " + LoggedValue(value)};
}

}  // namespace

std::optional<TOrigin> ParseOrigin(std::string_view text) {
  const std::string trimmed = Trim(text);
  std::string_view after;
  std::optional<TOrigin> origin = ParseSchemeAndAuthority(trimmed, after);
  // RFC 6454 7.1: an origin is serialized without a path, not even "/".
  if (!origin || !after.empty()) return std::nullopt;
  return origin;
}

std::optional<TOrigin> OriginOfUrl(std::string_view url) {
  const std::string trimmed = Trim(url);
  std::string_view after;
  return ParseSchemeAndAuthority(trimmed, after);
}

TSiteDecision CheckRequestSite(const TRequestSite& site, const std::vector<TOrigin>& ownOrigins) {
  // 1. The browser's own verdict (Fetch Metadata): "none" is the user typing the address or
  // opening a bookmark; same-site is not enough, as another port of this host is another program.
  if (site.FetchSite) {
    const std::string value = Trim(*site.FetchSite);
    if (!SameText(value, "same-origin") && !SameText(value, "none"))
      return Refuse(TSiteRefusal::FetchSite, "Sec-Fetch-Site", *site.FetchSite);
  }
  // 2. Origin, sent with every POST and every cross-origin fetch (RFC 6454 7.2).
  if (site.Origin) {
    if (SameText(Trim(*site.Origin), "null")) return Refuse(TSiteRefusal::NullOrigin, "Origin", "null");
    const std::optional<TOrigin> origin = ParseOrigin(*site.Origin);
    if (!origin) return Refuse(TSiteRefusal::MalformedOrigin, "malformed Origin", *site.Origin);
    if (!IsOwn(*origin, ownOrigins)) return Refuse(TSiteRefusal::OtherOrigin, "Origin", *site.Origin);
    return {};
  }
  // 3. Without Origin (a plain link or image), the page that made the request, when told.
  if (site.Referer) {
    const std::optional<TOrigin> origin = OriginOfUrl(*site.Referer);
    if (!origin) return Refuse(TSiteRefusal::MalformedReferer, "malformed Referer", *site.Referer);
    if (!IsOwn(*origin, ownOrigins)) return Refuse(TSiteRefusal::OtherReferer, "Referer", *site.Referer);
  }
  return {};
}

}  // namespace quorvel
