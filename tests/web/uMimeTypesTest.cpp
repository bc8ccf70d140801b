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

}  // namespace
}  // namespace quorvel
