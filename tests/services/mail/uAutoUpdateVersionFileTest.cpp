// Reading the update server's version file, comparing versions, and the entity decoding of its texts.
#include "services/mail/uAutoUpdateVersionFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace quorvel {
namespace {

// The text is always "Text " followed by the title, so a case only needs to name the title.
std::string Description(const std::string& language, const std::string& title, const std::string& url = "https://example.org/get") {
  return "<description language=\"" + language + "\"><title>" + title + "</title><text>Text " + title +
         "</text><url>" + url + "</url></description>";
}

TEST(VersionFileTest, TheDescriptionOfTheLanguageIsTaken) {
  struct Case {
    std::string name;
    std::string document;
    std::string language;
    std::optional<std::string> title;  // nothing: no description found
    std::string version;
  };
  const std::string two = "<update version=\"2.0.1.0\"><descriptions>" + Description("english", "E") +
                          Description("german", "G") + "</descriptions></update>";
  const Case cases[] = {
      {"german", two, "german", "G", "2.0.1.0"},
      {"english", two, "english", "E", "2.0.1.0"},
      {"missing language", two, "french", std::nullopt, ""},
      {"letter case of the language", two, "German", "G", "2.0.1.0"},
      {"the last of several counts",
       "<u version=\"3\"><descriptions>" + Description("english", "first") + Description("english", "last") +
           "</descriptions></u>",
       "english", "last", "3"},
      {"no version attribute", "<u><descriptions>" + Description("english", "E") + "</descriptions></u>", "english", "E",
       "0.0.0.0"},
      {"descriptions deeper down are not read",
       "<u version=\"2\"><x><descriptions>" + Description("english", "E") + "</descriptions></x></u>", "english",
       std::nullopt, ""},
      {"not XML", "this is not xml", "english", std::nullopt, ""},
      {"cut off", two.substr(0, two.size() / 2), "english", std::nullopt, ""},
      {"empty", "", "english", std::nullopt, ""},
      {"trimmed texts",
       "<u version=\"2\"><descriptions><d language=\"english\"><title>\n  T  \n</title><text> x </text><url> "
       "https://e/ </url></d></descriptions></u>",
       "english", "T", "2"},
  };
  // Title and version are compared only when a description was expected and found.
  for (const Case& c : cases) {
    std::optional<TVersionFileDescription> found = ParseVersionFile(c.document, c.language);
    ASSERT_EQ(found.has_value(), c.title.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->Title, *c.title) << c.name;
    EXPECT_EQ(found->Version, c.version) << c.name;
  }
}

// No document type is read: entities it declares stay undefined and nothing outside the text is
// ever opened (a file named by an external entity, a remote DTD).
TEST(VersionFileTest, ADocumentTypeDefinesNothingAndLoadsNothing) {
  char pattern[] = "/tmp/quorvel-version-file-XXXXXX";
  // The secret file lives in a fresh temporary folder, so the test can tell whether the external
  // entity was ever opened.
  const std::string folder = ::mkdtemp(pattern);
  const std::string secret = folder + "/secret.txt";
  std::ofstream(secret) << "SECRET-CONTENT";
  // Three declarations: an entity naming the secret file, an entity with plain replacement text,
  // and a parameter entity naming a DTD on port 1 of loopback.
  const std::string document = "<?xml version=\"1.0\"?>\n<!DOCTYPE u [\n<!ENTITY xxe SYSTEM \"file://" + secret +
                               "\">\n<!ENTITY word \"expanded\">\n<!ENTITY % remote SYSTEM \"http://127.0.0.1:1/x.dtd\"> "
                               "%remote;\n]>\n<u version=\"2\"><descriptions><d language=\"english\"><title>&xxe;</"
                               "title><text>&word;</text><url>https://e/</url></d></descriptions></u>";
  std::optional<TVersionFileDescription> found = ParseVersionFile(document, "english");
  // The folder is removed before the checks, so a failing expectation still leaves nothing behind.
  std::filesystem::remove_all(folder);
  if (!found) return;  // refused outright: as good
  EXPECT_EQ(found->Title.find("SECRET"), std::string::npos);
  EXPECT_EQ(found->Text.find("expanded"), std::string::npos);
}

TEST(VersionFileTest, VersionsCompareByUpToFourNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // The cases rest on these rules: numbers compare as numbers (1.9 < 1.10); missing parts count as
  // zero; a fifth part is ignored; a part that is not a number counts as zero; blanks around parts
  // are ignored; the empty text equals 0.0.0.0.
  const Case cases[] = {
      {"1.0.0.0", "1.0.0.0", 0},   {"1.0", "1.0.0.0", 0},      {"1.0.0.1", "1.0.0.0", 1},
      {"1.9", "1.10", -1},         {"2", "1.99.99.99", 1},     {"1.0.0.0.9", "1.0.0.0", 0},
      {"1.x.2", "1.0.2", 0},       {"", "0.0.0.0", 0},         {" 1 . 2 ", "1.2", 0},
      {"1.2.3.4", "1.2.3.5", -1},  {"10.0", "9.9", 1},
  };
  for (const Case& c : cases) {
    const int order = CompareVersions(c.a, c.b);
    // Only the sign of CompareVersions is checked, so any negative or positive value is accepted.
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
  }
}

TEST(VersionFileTest, HtmlEntitiesAreDecodedOneTableEntryAfterTheOther) {
  struct Case {
    const char* text;
    const char* decoded;
  };
  // Each table entry is applied to the whole text in turn. "&amp;" goes before "&lt;", so
  // "&amp;lt;" is decoded twice.
  const Case cases[] = {
      {"a &amp; b", "a & b"},
      {"&amp;lt;", "<"},  // "&amp;" before "&lt;": decoded twice
      {"&lt;b&gt;", "<b>"},
      {"&quot;x&apos;", "\"x'"},
      {"a&nbsp;b&#160;c", "abc"},
      {"caf&eacute; &Eacute;", "caf\xC3\xA9 \xC3\x89"},
      {"&euro;5 &#8364;5", "\xE2\x82\xAC" "5 \xE2\x82\xAC" "5"},
      {"&#39;q&#39;", "'q'"},
      {"&hellip;&mdash;&trade;", "\xE2\x80\xA6\xE2\x80\x94\xE2\x84\xA2"},
      {"&AMP; &Amp; &#38; &#x41;", "&AMP; &Amp; &#38; &#x41;"},  // letter case counts; no other references
      {"&unknown; &amp", "&unknown; &amp"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeHtmlEntities(c.text), c.decoded) << c.text;
}

// The XML reader decodes once and the entity table again: "&amp;amp;" in the file is a plain "&".
TEST(VersionFileTest, AnAddressIsDecodedAfterTheXmlReader) {
  const std::string document =
      "<u version=\"2\"><descriptions><d language=\"english\"><title>T</title><text>X</text>"
      "<url>https://example.org/get?a=1&amp;amp;b=2</url></d></descriptions></u>";
  // The XML reader turns "&amp;amp;" into "&amp;", and the entity table then turns that into "&".
  std::optional<TVersionFileDescription> found = ParseVersionFile(document, "english");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Url, "https://example.org/get?a=1&b=2");
}

}  // namespace
}  // namespace quorvel
