/*
 * Checks the SSI directive scanner against tables of page text. Find runs the shared scanner
 * instance over a text and checks that each reported span starts with "<!--" and ends with "-->".
 * It then reduces each match to its name, parameter and value for comparison. Further tests pin
 * the size limit of one directive and the failure budget that the caller carries across the texts
 * of one page.
 */
#include "web/uSSIDirectives.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

struct TFound {
  std::string name, parameter, value;
};

// Offset and Length are checked against the text itself, so a wrong span fails the test even when
// the parsed parts are right.
std::vector<TFound> Find(std::string_view text) {
  std::vector<TFound> found;
  for (const TSSIDirective& directive : TSSIDirectiveScanner::Instance().FindAll(text)) {
    EXPECT_EQ(text.substr(directive.Offset, 4), "<!--");
    EXPECT_EQ(text.substr(directive.Offset + directive.Length - 3, 3), "-->");
    found.push_back({directive.Name, directive.Parameter, directive.Value});
  }
  return found;
}

TEST(SSIDirectiveScanner, FindsDirectivesTheWayThePatternReadsThem) {
  struct TCase {
    const char* name;
    std::string text;
    std::vector<TFound> expected;
  };
  // Expectations worth noting: with no blank after the name, the whole "echovar" becomes the name
  // and the parameter is empty. A value ends only at its matching quote, so a "-->" inside quotes
  // does not end the directive. An opener left unclosed swallows the next directive up to the
  // first double quote that closes it.
  const TCase cases[] = {
      {"double quotes", R"(a<!--#include virtual="/inc/head.htm" -->b)", {{"include", "virtual", "/inc/head.htm"}}},
      {"single quotes", "<!--#echo var='DOCUMENT_URI' -->", {{"echo", "var", "DOCUMENT_URI"}}},
      {"the other quote inside a value", R"(<!--#config errmsg="it's gone" -->)", {{"config", "errmsg", "it's gone"}}},
      {"over several lines", "<!--\n  #echo\n\tvar=\"DATE_LOCAL\"\r\n-->", {{"echo", "var", "DATE_LOCAL"}}},
      {"capitals kept as written", R"(<!--#INCLUDE VIRTUAL="/X.htm"-->)", {{"INCLUDE", "VIRTUAL", "/X.htm"}}},
      {"no blank before the parameter", R"(<!--#echovar="X" -->)", {{"echovar", "", "X"}}},
      {"a value holding -->", R"(<!--#echo var="a-->b" -->)", {{"echo", "var", "a-->b"}}},
      {"a line break inside the value", "<!--#exec cmd=\"a\nb\" -->", {{"exec", "cmd", "a\nb"}}},
      {"two in a row", R"(<!--#echo var="A" --><!--#echo var='B'-->)", {{"echo", "var", "A"}, {"echo", "var", "B"}}},
      {"a plain comment is none", "<!-- #notes are plain -->", {}},
      {"an unquoted value is none", "<!--#echo var=X -->", {}},
      {"a blank after = is none", R"(<!--#echo var= "X" -->)", {}},
      {"quotes that do not pair are none", R"(<!--#echo var="X' -->)", {}},
      {"an unclosed one before a good one", R"(<!--#echo var="A <!--#echo var="B" -->)", {{"echo", "var", "A <!--#echo var=\"B"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TFound> found = Find(c.text);
    // The size check is fatal so the index loop below never reads past the shorter vector.
    ASSERT_EQ(found.size(), c.expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].name, c.expected[i].name);
      EXPECT_EQ(found[i].parameter, c.expected[i].parameter);
      EXPECT_EQ(found[i].value, c.expected[i].value);
    }
  }
}

TEST(SSIDirectiveScanner, LongValuesMatchUpToTheDirectiveLimit) {
  // The 20 bytes of "<!--#config errmsg=\"" and the 5 of "\" -->" bring this directive to
  // kMaxDirectiveBytes - 15, inside the limit; the same frame around tooLong makes
  // kMaxDirectiveBytes + 25, past it.
  const std::string fits(TSSIDirectiveScanner::kMaxDirectiveBytes - 40, 'x');
  ASSERT_EQ(Find("<!--#config errmsg=\"" + fits + "\" -->").size(), 1u);
  EXPECT_EQ(Find("<!--#config errmsg=\"" + fits + "\" -->")[0].value, fits);
  const std::string tooLong(TSSIDirectiveScanner::kMaxDirectiveBytes, 'x');
  EXPECT_TRUE(Find("<!--#config errmsg=\"" + tooLong + "\" -->").empty());
}

// Text built to make the pattern backtrack at every place that looks like a directive: the scan
// gives up after its limits instead of holding the thread.
TEST(SSIDirectiveScanner, HostileTextEndsTheScanWithinItsLimits) {
  // Each 15-byte piece opens a single-quoted value, and no single quote ever follows to close it,
  // so every "<!--" is a failed attempt; about 280 thousand pieces fill 4 MiB.
  std::string hostile;
  // Every place opens a value that no quote before a "-->" ever closes.
  while (hostile.size() < 4 * 1024 * 1024) hostile += "<!--#e v='x -->";
  // The count of failed attempts lives with the caller, not in the shared instance. The scan must
  // stop exactly when it reaches kMaxFailedAttempts.
  size_t failed = 0;
  const std::vector<TSSIDirective> found = TSSIDirectiveScanner::Instance().FindAll(hostile, failed);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(failed, TSSIDirectiveScanner::kMaxFailedAttempts);

  // The budget is per page: a later text of the same page is no longer scanned.
  EXPECT_TRUE(TSSIDirectiveScanner::Instance().FindAll(R"(<!--#echo var="A" -->)", failed).empty());
  // A new counter starts a new budget, so the same well-formed text is found again.
  size_t fresh = 0;
  EXPECT_EQ(TSSIDirectiveScanner::Instance().FindAll(R"(<!--#echo var="A" -->)", fresh).size(), 1u);
}

}  // namespace
}  // namespace quorvel
