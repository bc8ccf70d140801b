#include "web/uRequestSite.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// text, then the origin ParseOrigin finds (nullopt: refused) and the one OriginOfUrl finds.
struct OriginCase {
  std::string text;
  std::optional<TOrigin> asOrigin;
  std::optional<TOrigin> asUrl;
};

TEST(RequestSiteTest, ReadsSchemeHostAndPortAndRefusesWhatNoBrowserSerializes) {
  const TOrigin local8080{"http", "localhost", 8080};
  const OriginCase cases[] = {
      {"http://127.0.0.1:8080", TOrigin{"http", "127.0.0.1", 8080}, TOrigin{"http", "127.0.0.1", 8080}},
      {"HTTP://LocalHost:8080", local8080, local8080},
      {"  http://localhost:8080 ", local8080, local8080},
      {"http://localhost", TOrigin{"http", "localhost", 80}, TOrigin{"http", "localhost", 80}},
      {"https://localhost", TOrigin{"https", "localhost", 443}, TOrigin{"https", "localhost", 443}},
      {"http://[::1]:8080", TOrigin{"http", "[::1]", 8080}, TOrigin{"http", "[::1]", 8080}},
      {"http://[::FFFF:127.0.0.1]", TOrigin{"http", "[::ffff:127.0.0.1]", 80}, TOrigin{"http", "[::ffff:127.0.0.1]", 80}},
      {"http://localhost:08080", local8080, local8080},
      // A URL may go on with a path; an origin never does.
      {"http://localhost:8080/", std::nullopt, local8080},
      {"http://localhost:8080/a/b.html?x=1#top", std::nullopt, local8080},
      {"http://localhost:8080?x", std::nullopt, local8080},
      {"http://evil.example/?back=http://localhost:8080", std::nullopt, TOrigin{"http", "evil.example", 80}},
      // Userinfo would let "localhost" stand before the real host.
      {"http://localhost:8080@evil.example", std::nullopt, std::nullopt},
      {"http://localhost:", std::nullopt, std::nullopt},
      {"http://localhost:0", std::nullopt, std::nullopt},
      {"http://localhost:65536", std::nullopt, std::nullopt},
      {"http://localhost:123456", std::nullopt, std::nullopt},
      {"http://localhost:80x", std::nullopt, std::nullopt},
      {"http://localhost:-80", std::nullopt, std::nullopt},
      {"http://local host", std::nullopt, std::nullopt},
      {"http://local%68ost", std::nullopt, std::nullopt},
      {"http://[::1", std::nullopt, std::nullopt},
      {"http://[]:80", std::nullopt, std::nullopt},
      {"http://[::1]x:80", std::nullopt, std::nullopt},
      {"http://[evil.example]", std::nullopt, std::nullopt},
      {"http://", std::nullopt, std::nullopt},
      {"file:///etc/passwd", std::nullopt, std::nullopt},
      {"localhost:8080", std::nullopt, std::nullopt},
      {"//localhost:8080", std::nullopt, std::nullopt},
      {"1http://localhost", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const OriginCase& c : cases) {
    const std::optional<TOrigin> origin = ParseOrigin(c.text);
    const std::optional<TOrigin> ofUrl = OriginOfUrl(c.text);
    EXPECT_EQ(origin, c.asOrigin) << "Origin: " << c.text << (origin ? " read as " + origin->Scheme + " " + origin->Host : "");
    EXPECT_EQ(ofUrl, c.asUrl) << "URL: " << c.text << (ofUrl ? " read as " + ofUrl->Scheme + " " + ofUrl->Host : "");
  }
}

TEST(RequestSiteTest, ReasonNamesTheHeaderWithoutCarryingLineBreaksOrAWholeLongValueIntoTheLog) {
  const std::vector<TOrigin> own{{"http", "localhost", 8080}};
  const TSiteDecision fetchSite = CheckRequestSite({"cross-site", std::nullopt, std::nullopt}, own);
  EXPECT_EQ(fetchSite.Reason, "Sec-Fetch-Site cross-site");
  const TSiteDecision injected = CheckRequestSite({std::nullopt, "http://evil.example\r\nforged line", std::nullopt}, own);
  EXPECT_EQ(injected.Reason, "malformed Origin http://evil.example??forged line");
  const std::string longPage = "http://evil.example/" + std::string(5000, 'a');
  const TSiteDecision longReferer = CheckRequestSite({std::nullopt, std::nullopt, longPage}, own);
  EXPECT_EQ(longReferer.Refusal, TSiteRefusal::OtherReferer);
  EXPECT_LT(longReferer.Reason.size(), 300u);
  EXPECT_EQ(longReferer.Reason.rfind("Referer http://evil.example/aaa", 0), 0u) << longReferer.Reason;
}

}  // namespace
}  // namespace quorvel
