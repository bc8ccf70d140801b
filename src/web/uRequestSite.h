#pragma once
// Where a request says it comes from: the browser's Sec-Fetch-Site, Origin and Referer headers
// weighed against the origins this server answers under. A page of another site can make the
// user's browser send requests here (links, images, fetch, forms); these headers are how the
// browser tells us so. Pure: the caller supplies the header values and its own origins.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// An origin as RFC 6454 4 derives it from a URL: scheme, host and port.
struct TOrigin {
  std::string Scheme;  // lower case
  std::string Host;    // lower case; an IPv6 address keeps its brackets ("[::1]")
  int Port = 0;        // as written, else the scheme's default (0 for a scheme without one)
  bool operator==(const TOrigin&) const = default;
};

// The origin in an Origin header ("scheme://host[:port]", nothing after it); nullopt when the
// text is not one, "null" included.
std::optional<TOrigin> ParseOrigin(std::string_view text);
// The origin of a whole URL (a Referer: path, query and fragment allowed); nullopt when the text
// is not an absolute URL with a host.
std::optional<TOrigin> OriginOfUrl(std::string_view url);

// The headers that tell where a request comes from; nullopt when the request has none.
struct TRequestSite {
  std::optional<std::string_view> FetchSite;  // Sec-Fetch-Site
  std::optional<std::string_view> Origin;
  std::optional<std::string_view> Referer;
};

enum class TSiteRefusal {
  None,
  FetchSite,         // Sec-Fetch-Site other than same-origin or none
  NullOrigin,        // "Origin: null": an opaque origin (sandboxed frame, data: URL, some redirects)
  OtherOrigin,       // an origin that is not one of ours
  MalformedOrigin,
  OtherReferer,      // no Origin, and a Referer of a page that is not ours
  MalformedReferer,
};

struct TSiteDecision {
  TSiteRefusal Refusal = TSiteRefusal::None;
  std::string Reason;  // the header and its value, for the log; "" when allowed
  bool Allowed() const { return Refusal == TSiteRefusal::None; }
};

// Allowed only when every header present says the request comes from one of ownOrigins, or from
// the user (Sec-Fetch-Site: none). A request without any of them (a script, curl, an old
// browser's plain navigation) is allowed: refusing it would break those clients, and whatever
// else guards the resource still applies.
TSiteDecision CheckRequestSite(const TRequestSite& site, const std::vector<TOrigin>& ownOrigins);

}  // namespace quorvel
