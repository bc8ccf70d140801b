#include "web/uControlUrls.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using R = TSiteRefusal;
constexpr auto kAbsent = std::nullopt;

// The program as a project usually runs it: HTTP on 8080, HTTPS on 8443, [Main] HostName set.
const std::vector<TControlListener> kBothListeners{{false, 8080}, {true, 8443}};
// The default ports, which browsers leave out of an origin.
const std::vector<TControlListener> kDefaultPorts{{false, 80}, {true, 443}};

struct SiteCase {
  const char* what;
  std::optional<std::string_view> fetchSite, origin, referer;
  R expected;
  const std::vector<TControlListener>* listeners = &kBothListeners;
};

TEST(ControlUrlsTest, OnlyThisProgramsOwnPagesOrTheUserMayDriveAControlUrl) {
  const SiteCase cases[] = {
      {"a script or curl sends none of the headers", kAbsent, kAbsent, kAbsent, R::None},
      {"same-origin link", "same-origin", kAbsent, "http://127.0.0.1:8080/index.html", R::None},
      {"same-origin form POST", "same-origin", "http://127.0.0.1:8080", "http://127.0.0.1:8080/", R::None},
      {"typed address or bookmark", "none", kAbsent, kAbsent, R::None},
      {"link from another site", "cross-site", kAbsent, kAbsent, R::FetchSite},
      {"same host, another port", "same-site", kAbsent, "http://127.0.0.1:9000/", R::FetchSite},
      {"unknown Sec-Fetch-Site", "cross-origin", kAbsent, kAbsent, R::FetchSite},
      {"our other listener is still another origin to the browser", "same-site", "https://127.0.0.1:8443", kAbsent,
       R::FetchSite},
      {"Origin of another site", kAbsent, "http://evil.example", kAbsent, R::OtherOrigin},
      {"Origin of another port", kAbsent, "http://127.0.0.1:9000", kAbsent, R::OtherOrigin},
      {"Origin null (sandboxed frame, data: page)", kAbsent, "null", kAbsent, R::NullOrigin},
      {"Origin under a local name's subdomain", kAbsent, "http://localhost.evil.example:8080", kAbsent, R::OtherOrigin},
      {"Origin decides, not the Referer after it", kAbsent, "http://evil.example", "http://127.0.0.1:8080/", R::OtherOrigin},
      {"Origin ours, Referer hidden behind it", kAbsent, "http://127.0.0.1:8080", "http://evil.example/", R::None},
      {"Referer only, ours", kAbsent, kAbsent, "http://localhost:8080/page.html?x=1", R::None},
      {"Referer of another host", kAbsent, kAbsent, "http://evil.example/page.html", R::OtherReferer},
      {"Referer of another port", kAbsent, kAbsent, "http://localhost:9000/", R::OtherReferer},
      {"Referer naming us only in its query", kAbsent, kAbsent, "http://evil.example/?http://localhost:8080/",
       R::OtherReferer},
      {"https Origin on the https listener", kAbsent, "https://localhost:8443", kAbsent, R::None},
      {"http Origin on the https listener's port", kAbsent, "http://localhost:8443", kAbsent, R::OtherOrigin},
      {"https Origin on the http listener's port", kAbsent, "https://127.0.0.1:8080", kAbsent, R::OtherOrigin},
      {"uppercase host", kAbsent, "http://LOCALHOST:8080", kAbsent, R::None},
      {"the project's host name, any case", kAbsent, "http://myapp.LOCAL:8080", kAbsent, R::None},
      {"another machine's name", kAbsent, "http://otherapp.local:8080", kAbsent, R::OtherOrigin},
      {"default port omitted means 80, not 8080", kAbsent, "http://localhost", kAbsent, R::OtherOrigin},
      {"default port omitted on a listener on 80", kAbsent, "http://localhost", kAbsent, R::None, &kDefaultPorts},
      {"default https port omitted on 443", kAbsent, "https://[::1]", kAbsent, R::None, &kDefaultPorts},
      {"explicit 80 is the same origin", kAbsent, "http://127.0.0.1:80", kAbsent, R::None, &kDefaultPorts},
      {"IPv6 loopback with its port", kAbsent, "http://[::1]:8080", kAbsent, R::None},
      {"IPv6 address that is not ours", kAbsent, "http://[::2]:8080", kAbsent, R::OtherOrigin},
      {"malformed Origin with a path", kAbsent, "http://127.0.0.1:8080/", kAbsent, R::MalformedOrigin},
      {"malformed Origin with userinfo", kAbsent, "http://127.0.0.1:8080@evil.example", kAbsent, R::MalformedOrigin},
      {"empty Origin", kAbsent, "", kAbsent, R::MalformedOrigin},
      {"malformed Referer", kAbsent, kAbsent, "not a url", R::MalformedReferer},
      {"another scheme", kAbsent, "chrome-extension://abcdef", kAbsent, R::OtherOrigin},
  };
  for (const SiteCase& c : cases) {
    const TSiteDecision decision =
        CheckRequestSite({c.fetchSite, c.origin, c.referer}, ControlOrigins(*c.listeners, "MyApp.local"));
    EXPECT_EQ(decision.Refusal, c.expected) << c.what << ": " << decision.Reason;
    EXPECT_EQ(decision.Allowed(), decision.Reason.empty()) << c.what << ": a refusal always says why";
  }
}

TEST(ControlUrlsTest, HostHeaderNamesThisMachineWithOrWithoutItsPort) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},          {"127.0.0.1:8080", true},  {"LocalHost:8080", true},
      {"[::1]:8080", true},         {"[::1]", true},           {"myapp.local", true},
      {"localhost.evil.example", false}, {"evil.example:8080", false}, {"[::1]x", false},
      {"[::1", false},              {"", false},               {":8080", false},
  };
  for (const auto& [host, local] : cases) EXPECT_EQ(IsLocalHostHeader(host, "MyApp.Local"), local) << host;
  EXPECT_FALSE(IsLocalHostHeader("myapp.local", "")) << "no project host name, no extra name";
}

// The good/bad parameters of lockcd and unlockcd are written by a page: whatever they say, the
// redirect goes to a path of this site.
TEST(ControlUrlsTest, RedirectTargetsStayOnThisSite) {
  struct Case {
    std::string target, location;
  };
  const Case cases[] = {
      {"/done.htm", "/done.htm"},
      {"/done.htm?x=1&y=2#top", "/done.htm?x=1&y=2#top"},
      {"/a%20b.htm", "/a%20b.htm"},
      {"done.htm", "/quorvel/done.htm"},
      {"../done.htm", "/done.htm"},
      {"?again=1", "/quorvel/lockcd?again=1"},
      {"//evil.example/x", "/evil.example/x"},
      {"/\\evil.example", "/evil.example"},
      {"\\\\evil.example", "/evil.example"},
      {"/%2F%2Fevil.example", "/evil.example"},
      {"/%5Cevil.example", "/evil.example"},
      {"/..//evil.example", "/evil.example"},
      {"http://evil.example/x", "/quorvel/http://evil.example/x"},
      {"javascript:alert(1)", "/quorvel/javascript:alert(1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ControlRedirectLocation(c.target, "/quorvel/lockcd"), c.location) << c.target;
}

}  // namespace
}  // namespace quorvel
