#pragma once
// The built-in control URLs ("/quorvel/shutdown", "/quorvel/lockcd", "/quorvel/unlockcd",
// "/quorvel/start") act on the user's machine, so only the user's own browser may reach them:
// the request must come from the loopback interface and name this machine in its Host header.
// Another web site open in the same browser cannot send such a Host (DNS rebinding aside, which
// the Host check is exactly what defeats).
#include <string>
#include <string_view>

namespace quorvel {

enum class TControlUrl { None, Shutdown, LockCD, UnlockCD, Start };

TControlUrl ControlUrlOf(std::string_view document);
bool IsLoopbackAddress(std::string_view ip);
// Host without its port is 127.0.0.1, localhost, [::1] or the project's host name (ASCII case ignored).
bool IsLocalHostHeader(std::string_view host, std::string_view projectHostName);
bool IsControlRequestAllowed(std::string_view peerIP, std::string_view host, std::string_view projectHostName);

}  // namespace quorvel
