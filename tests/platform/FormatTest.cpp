/*
 * Tests Format, which fills %s, %d and %u in order from string arguments, turns %% into %, leaves
 * unknown or trailing % untouched, drops extra arguments, fills missing ones with nothing, and
 * never rescans the text it inserts.
 */
#include "platform/Format.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

TEST(FormatTest, PlaceholdersTakeTheArgumentsInOrder) {
  struct Case {
    std::string pattern;
    std::initializer_list<std::string_view> args;
    std::string expected;
  };
  const Case cases[] = {
      {"%s Command %s %s received from %s", {"1.2.3.4", "GET", "/a b", "1.2.3.4"},
       "1.2.3.4 Command GET /a b received from 1.2.3.4"},
      {"%d of %u", {"3", "7"}, "3 of 7"},
      {"100%% sure, %s", {"yes"}, "100% sure, yes"},
      {"missing %s and %s", {"one"}, "missing one and "},
      {"extra %s", {"a", "b"}, "extra a"},
      {"unknown %x stays, so does a last %", {}, "unknown %x stays, so does a last %"},
      {"", {"ignored"}, ""},
      {"%s", {"%s and %% are not read again"}, "%s and %% are not read again"},
  };
  for (const Case& c : cases) EXPECT_EQ(Format(c.pattern, c.args), c.expected) << c.pattern;
}

}  // namespace
}  // namespace quorvel
