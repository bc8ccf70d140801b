#pragma once
// The built-in control URLs ("/quorvel/shutdown", "/quorvel/lockcd", "/quorvel/unlockcd",
// "/quorvel/start") act on the user's machine, so only the user's own browser may reach them:
// the request must come from the loopback interface and name this machine in its Host header.
// That Host check defeats DNS rebinding; a page of another site that links, embeds or posts to
// this server from the user's own browser still sends a matching Host, so a control URL also
// refuses a request whose Sec-Fetch-Site, Origin or Referer says it comes from another site.
#include <string>
#include <string_view>
#include <vector>

#include "web/uRequestSite.h"

namespace quorvel {

enum class TControlUrl { None, Shutdown, LockCD, UnlockCD, Start };

TControlUrl ControlUrlOf(std::string_view document);
bool IsLoopbackAddress(std::string_view ip);
// Host without its port is 127.0.0.1, localhost, [::1] or the project's host name (ASCII case ignored).
bool IsLocalHostHeader(std::string_view host, std::string_view projectHostName);
bool IsControlRequestAllowed(std::string_view peerIP, std::string_view host, std::string_view projectHostName);

// The Location of a lockcd/unlockcd redirect to the page's "good" or "bad" URL. Its path is
// decoded and normalised (SiteLocalPath; a relative one is taken from document's folder) and its
// query and fragment kept, so whatever the parameter says, the redirect stays on this site.
std::string ControlRedirectLocation(std::string_view target, std::string_view document);

// A listener of this program as the browser reaches it: https or http, and the port it really
// listens on (not the configured one, which a busy port moves on from).
struct TControlListener {
  bool Secure = false;
  int Port = 0;
};
// The origins of this program's own pages: every name the Host check accepts, on each listener.
std::vector<TOrigin> ControlOrigins(const std::vector<TControlListener>& listeners, std::string_view projectHostName);

}  // namespace quorvel
