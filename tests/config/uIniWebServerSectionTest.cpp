#include "config/uIniWebServerSection.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

// The body limit is a byte count that may pass 2 GB; anything but a whole non-negative number
// keeps the default rather than becoming 0 (which would refuse every upload).
TEST(IniWebServerSectionTest, MaxRequestBodySizeIsAByteCount) {
  struct Case {
    std::string text;
    int64_t expected;
  };
  constexpr int64_t kDefault = 100 * 1024 * 1024;
  const Case cases[] = {
      {"", kDefault},
      {"[WebServer]\nMaxRequestBodySize=52428800\n", 52428800},
      {"[WebServer]\nmaxrequestbodysize= 6000000000 \n", 6000000000},
      {"[WebServer]\nMaxRequestBodySize=0\n", 0},
      {"[WebServer]\nMaxRequestBodySize=-1\n", kDefault},
      {"[WebServer]\nMaxRequestBodySize=50MB\n", kDefault},
      {"[WebServer]\nMaxRequestBodySize=\n", kDefault},
  };
  for (const Case& c : cases) {
    TWebServerSection section;
    section.Read(TIniDocument::Parse(c.text));
    EXPECT_EQ(section.MaxRequestBodySize, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace quorvel
