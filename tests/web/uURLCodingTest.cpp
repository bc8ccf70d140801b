/*
 * Checks the URL helpers against tables of input and expected text. The helpers are path and form
 * decoding, percent-encoding of paths and segments, HTML escaping, and normalizing of the site
 * paths used in links and Location headers.
 */
#include "web/uURLCoding.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

struct TextCase {
  std::string input, expected;
};

TEST(URLCodingTest, DecodesPathsTheWayThisServerAlwaysHas) {
  // '+' stays as it is in a path, and a NUL byte is dropped. An escape that is not valid is
  // dropped together with the two bytes after it ("/%zzq" gives "/q"). Encoded dots and
  // backslashes are decoded without being resolved.
  const TextCase cases[] = {
      {"/a%20b", "/a b"},        {"/a+b", "/a+b"},       {"/%C3%9C", "/\xC3\x9C"}, {"/%2e%2E/", "/../"},
      {"/x%00y", "/xy"},         {"/%zzq", "/q"},        {"/%4", "/"},            {"%", ""},
      {"/%5c..%5C", "/\\..\\"},  {"/100%25", "/100%"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(DecodeUrlPath(c.input), c.expected) << c.input;
  // In form components '+' becomes a blank, while "%2B" gives a literal '+'.
  EXPECT_EQ(DecodeFormComponent("a+b%2Bc"), "a b+c");
  // The empty piece between "&&" is skipped. "b" with no '=' gets an empty value, and "=v" gets an
  // empty name.
  const auto params = DecodeFormParams("a=1&&b&c=x%3Dy&=v");
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(params[2], (std::pair<std::string, std::string>{"c", "x=y"}));
  EXPECT_EQ(params[3], (std::pair<std::string, std::string>{"", "v"}));
}

TEST(URLCodingTest, EncodesForLinksAndEscapesForText) {
  // Path encoding keeps '/' and & ; = : @, but encodes ?, #, %, CR, LF, the double quote, < > and
  // the backslash. Non-ASCII bytes become one escape per byte.
  const TextCase paths[] = {{"/dir with spaces/", "/dir%20with%20spaces/"},
                            {"/a&b;c=d:e@f", "/a&b;c=d:e@f"},
                            {"/\xC3\x9C" "bersicht", "/%C3%9Cbersicht"},
                            {"/q?x#y%", "/q%3Fx%23y%25"},
                            {"/\r\n\"<>\\", "/%0D%0A%22%3C%3E%5C"}};
  for (const TextCase& c : paths) EXPECT_EQ(PercentEncodePath(c.input), c.expected) << c.input;
  // Segment encoding also encodes '&', ':' and '/', so a single name cannot add a path level.
  EXPECT_EQ(PercentEncodeSegment("a&b:c/d.txt"), "a%26b%3Ac%2Fd.txt");
  EXPECT_EQ(HtmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

// Security: every Location and link the server builds from a path goes through these; a path that
// begins with two delimiters would be read by a browser as "//host", another site.
TEST(URLCodingTest, SitePathsNeverNameAnotherHost) {
  const TextCase cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/docs", "/docs"},
      {"/docs/", "/docs/"},
      {"//evil.example", "/evil.example"},
      {"///evil.example/x", "/evil.example/x"},
      {"/\\evil.example", "/evil.example"},
      {"\\evil.example", "/evil.example"},
      {"\\\\evil.example\\x", "/evil.example/x"},
      // RFC 3986 5.2.4: dot segments first, so they cannot bring the delimiters together later.
      {"/a/..//evil.example", "/evil.example"},
      {"/./\\evil.example", "/evil.example"},
      {"/../..//evil.example", "/evil.example"},
      {"/a/b/..//c", "/a//c"},
      {"/a//b", "/a//b"},
      {"/a/.", "/a/"},
      {"/a/..", "/"},
      {"/a/b/../", "/a/"},
      {"relative/x", "/relative/x"},
      {"http://evil.example/", "/http://evil.example/"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(NormalizeSitePath(c.input), c.expected) << c.input;
  // SiteLocalPath normalizes and then encodes: "//dir with spaces/?#" gives
  // "/dir%20with%20spaces/%3F%23".
  EXPECT_EQ(SiteLocalPath("//dir with spaces/?#"), "/dir%20with%20spaces/%3F%23");
  EXPECT_EQ(SiteLocalPath("/\xC3\x9C\\x"), "/%C3%9C/x");
}

}  // namespace
}  // namespace quorvel
