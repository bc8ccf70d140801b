#include "web/uMimeTypes.h"

#include <gtest/gtest.h>

#include "WebTestSupport.h"

namespace quorvel {
namespace {

struct TextCase {
  std::string input, expected;
};

TEST(MimeTypesTest, BuiltInTableKnowsTodaysTypes) {
  const TMimeTable table;
  const TextCase cases[] = {
      {"app.js", "text/javascript"},  {"mod.MJS", "text/javascript"},  {"data.json", "application/json"},
      {"logo.svg", "image/svg+xml"},  {"code.wasm", "application/wasm"}, {"font.woff2", "font/woff2"},
      {"photo.webp", "image/webp"},   {"clip.mp4", "video/mp4"},        {"/a/b/INDEX.HTM", "text/html"},
      {"style.css", "text/css"},      {"file.qqq", "application/octet-stream"},
      {"noextension", "application/octet-stream"}, {"/dir.css/file", "application/octet-stream"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(table.Lookup(c.input), c.expected) << c.input;
}

TEST(MimeTypesTest, AFileReplacesTheTableFirstEntryWinning) {
  TMimeTable table;
  table.LoadFromText("[MimeTypes]\r\ncss=text/x-first\r\n.CSS=text/x-second\r\n=empty/ext\r\n .txt = text/plain \r\n");
  EXPECT_EQ(table.Lookup("a.css"), "text/x-first");
  EXPECT_EQ(table.Lookup("a.txt"), "text/plain");
  EXPECT_EQ(table.Lookup("a.js"), "application/octet-stream");
  EXPECT_EQ(table.Size(), 2u);

  webtest::ScratchFolder folder;
  table.LoadFromFile(folder.Write("mimetypes.ini", ".css=text/css\n"));
  EXPECT_EQ(table.Lookup("site.css"), "text/css");
  EXPECT_THROW(table.LoadFromFile(folder.Path("missing.ini")), std::runtime_error);
  EXPECT_EQ(table.Lookup("site.css"), "text/css");
}

// [WebServer] DefaultCharset: text a browser decodes gets the site's charset unless its type names
// one; binary types never do, and an empty setting leaves every type as the table has it.
TEST(MimeTypesTest, TheDefaultCharsetGoesOnTextTypesThatNameNone) {
  struct Case {
    std::string type, withUtf8;
  };
  const Case cases[] = {
      {"text/html", "text/html; charset=utf-8"},
      {"text/plain", "text/plain; charset=utf-8"},
      {"TEXT/CSS", "TEXT/CSS; charset=utf-8"},
      {"text/javascript", "text/javascript; charset=utf-8"},
      {"application/javascript", "application/javascript; charset=utf-8"},
      {"application/json", "application/json; charset=utf-8"},
      {"application/manifest+json", "application/manifest+json; charset=utf-8"},
      {"application/xml", "application/xml; charset=utf-8"},
      {"application/xhtml+xml", "application/xhtml+xml; charset=utf-8"},
      {"image/svg+xml", "image/svg+xml; charset=utf-8"},
      {"text/plain; format=flowed", "text/plain; format=flowed; charset=utf-8"},
      // Already named, in any spelling: kept as it is.
      {"text/html; charset=iso-8859-1", "text/html; charset=iso-8859-1"},
      {"text/plain;Charset=\"windows-1252\"", "text/plain;Charset=\"windows-1252\""},
      {"text/plain; format=flowed; CHARSET=koi8-r", "text/plain; format=flowed; CHARSET=koi8-r"},
      // Not text: bytes a charset would not describe.
      {"image/png", "image/png"},
      {"video/mp4", "video/mp4"},
      {"application/octet-stream", "application/octet-stream"},
      {"application/pdf", "application/pdf"},
      {"application/wasm", "application/wasm"},
      {"font/woff2", "font/woff2"},
      {"application/jsonp-not", "application/jsonp-not"},
      {"text/", "text/"},
      {"+xml", "+xml"},
  };
  TMimeTable plain;
  TMimeTable utf8;
  ASSERT_TRUE(utf8.SetDefaultCharset("utf-8"));
  for (const Case& c : cases) {
    EXPECT_EQ(utf8.WithDefaultCharset(c.type), c.withUtf8) << c.type;
    EXPECT_EQ(plain.WithDefaultCharset(c.type), c.type) << "no DefaultCharset: " << c.type;
  }
  // Through the table, as a file's type.
  EXPECT_EQ(utf8.WithDefaultCharset(utf8.Lookup("docs/\xC3\x9C" "bersicht.txt")), "text/plain; charset=utf-8");
  EXPECT_EQ(utf8.WithDefaultCharset(utf8.Lookup("media/clip.mp4")), "video/mp4");
}

// The value ends up in a header line: only a charset name made of token characters is taken, so
// no setting can add a parameter or a header of its own.
TEST(MimeTypesTest, ADefaultCharsetThatIsNotATokenIsRefused) {
  TMimeTable table;
  ASSERT_TRUE(table.SetDefaultCharset(" windows-1252 "));
  EXPECT_EQ(table.DefaultCharset(), "windows-1252");
  for (const char* bad : {"utf-8; q=1", "utf 8", "utf-8\r\nSet-Cookie: a=b", "\"utf-8\"", "utf-8,latin1"}) {
    EXPECT_FALSE(table.SetDefaultCharset(bad)) << bad;
    EXPECT_EQ(table.DefaultCharset(), "windows-1252") << bad;
  }
  ASSERT_TRUE(table.SetDefaultCharset(""));
  EXPECT_EQ(table.WithDefaultCharset("text/html"), "text/html");
}

}  // namespace
}  // namespace quorvel
