/*
 * Table-driven tests for the INI value converters and readers. Each parameter struct pairs a text
 * with its expected result, a PrintTo overload lets Google Test show that text when a case fails,
 * and one instantiation per converter lists accepted and rejected inputs. The reader fixture
 * parses one small document and checks that each typed reader falls back to the caller's default
 * when a value is missing or does not convert. The last test checks how numbered sections are
 * collected into records.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/uIniValues.h"

namespace quorvel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An expected value of std::nullopt means the text must be rejected, not turned into 0.
struct IntegerCase {
  const char* text;
  std::optional<int32_t> expected;
};

// Google Test finds this overload by argument-dependent lookup and prints only the quoted text, so
// a failing case names its input rather than dumping the struct's bytes.
void PrintTo(const IntegerCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class IniIntegerTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IniIntegerTest, Converts) {
  EXPECT_EQ(ParseIniInteger(GetParam().text), GetParam().expected) << GetParam().text;
}

// Hexadecimal may be written with a $, x, X, 0x or 0X prefix and fills all 32 bits, so "$FFFFFFFF"
// wraps to -1 and "0x80000000" to INT32_MIN. Decimal must fit the signed range, so "2147483648" is
// rejected. Trailing text, a comment, a bare sign or prefix, a doubled sign and a 33-bit hex value
// all fail.
INSTANTIATE_TEST_SUITE_P(
    Values, IniIntegerTest,
    ::testing::Values(IntegerCase{"0", 0}, IntegerCase{"42", 42}, IntegerCase{"+7", 7}, IntegerCase{"-15", -15},
                      IntegerCase{"007", 7}, IntegerCase{"2147483647", 2147483647},
                      IntegerCase{"-2147483648", INT32_MIN}, IntegerCase{"$1F", 31}, IntegerCase{"x1f", 31},
                      IntegerCase{"X10", 16}, IntegerCase{"0x1", 1}, IntegerCase{"0XfF", 255}, IntegerCase{"-$10", -16},
                      IntegerCase{"$7FFFFFFF", 2147483647}, IntegerCase{"$FFFFFFFF", -1},
                      IntegerCase{"0x80000000", INT32_MIN},
                      // Values that do not convert.
                      IntegerCase{"", std::nullopt}, IntegerCase{"abc", std::nullopt}, IntegerCase{"yes", std::nullopt},
                      IntegerCase{"true", std::nullopt}, IntegerCase{"1 ; show it", std::nullopt},
                      IntegerCase{"12abc", std::nullopt}, IntegerCase{"1.5", std::nullopt},
                      IntegerCase{"-", std::nullopt}, IntegerCase{"+", std::nullopt}, IntegerCase{"$", std::nullopt},
                      IntegerCase{"0x", std::nullopt}, IntegerCase{"$G1", std::nullopt},
                      IntegerCase{"--1", std::nullopt}, IntegerCase{"2147483648", std::nullopt},
                      IntegerCase{"-2147483649", std::nullopt}, IntegerCase{"99999999999999999999", std::nullopt},
                      IntegerCase{"$100000000", std::nullopt}, IntegerCase{"0b1", std::nullopt}));

struct ColorCase {
  const char* text;
  TColor expected;
};

void PrintTo(const ColorCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class IniColorTest : public ::testing::TestWithParam<ColorCase> {};

TEST_P(IniColorTest, Converts) { EXPECT_EQ(ParseIniColor(GetParam().text), GetParam().expected) << GetParam().text; }

// The first pair of hex digits lands in the lowest byte, so "FF0000" gives 0x0000FF. A three-digit
// colour doubles each digit: "F0A" gives FF, 00 and AA from low to high, which is 0xAA00FF. A pair
// that is not hex becomes 0 on its own, so "GGFFZZ" keeps its middle FF. A wrong digit count gives
// kBlack, and blank text gives kNoColor.
INSTANTIATE_TEST_SUITE_P(
    Values, IniColorTest,
    ::testing::Values(ColorCase{"#ff00FF", 0xFF00FF}, ColorCase{"F0F", 0xFF00FF}, ColorCase{"FF0000", 0x0000FF},
                      ColorCase{"00FF00", 0x00FF00}, ColorCase{"0000ff", 0xFF0000}, ColorCase{"F0A", 0xAA00FF},
                      ColorCase{"  #123456  ", 0x563412}, ColorCase{"GG0000", 0}, ColorCase{"GGFFZZ", 0x00FF00},
                      ColorCase{"1G0000", 0}, ColorCase{"G00", 0}, ColorCase{"FFFF", kBlack}, ColorCase{"#", kBlack},
                      ColorCase{"FF00FF00", kBlack}, ColorCase{"", kNoColor}, ColorCase{"   ", kNoColor}));

struct ListCase {
  const char* text;
  std::vector<std::string> expected;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class IniListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(IniListTest, Splits) { EXPECT_EQ(SplitIniList(GetParam().text), GetParam().expected) << GetParam().text; }

// Only leading spaces are dropped: "   b  " keeps its trailing blanks and "\ta" keeps its tab.
// Empty items vanish, and CR and LF split like the bar. A quote, wherever it opens, protects bars
// and line breaks up to its matching quote or to the end of the text.
INSTANTIATE_TEST_SUITE_P(Values, IniListTest,
                         ::testing::Values(ListCase{"index.html|index.htm", {"index.html", "index.htm"}},
                                           ListCase{"  a|   b  |c", {"a", "b  ", "c"}}, ListCase{"a||b|", {"a", "b"}},
                                           ListCase{"|  |", {}}, ListCase{"", {}},
                                           ListCase{"a\r\nb\nc", {"a", "b", "c"}},
                                           ListCase{"\"x|y\"|z", {"\"x|y\"", "z"}}, ListCase{"'x|y'|z", {"'x|y'", "z"}},
                                           ListCase{"pre\"x|y\"post|z", {"pre\"x|y\"post", "z"}},
                                           ListCase{"\"it's|fine\"|z", {"\"it's|fine\"", "z"}},
                                           ListCase{"\"open|never closed", {"\"open|never closed"}},
                                           ListCase{"\"a\nb\"|c", {"\"a\nb\"", "c"}}, ListCase{"\ta|b", {"\ta", "b"}}));

// Parsed once per test. The Empty and NoColor keys have no value at all, which the number and
// colour readers must treat like a missing key but the string reader must not.
class IniReaderTest : public ::testing::Test {
 protected:
  TIniDocument document_ = TIniDocument::Parse(
      "[S]\nNumber=0x1\nWord=abc\nEmpty=\nTwo=2\nZero=0\nYes=yes\nColor=F0F\nNoColor=\nText=  some text  \n");
};

TEST_F(IniReaderTest, IntegerFallsBackToItsDefault) {
  EXPECT_EQ(ReadIniInteger(document_, "S", "Number", 2), 1);
  EXPECT_EQ(ReadIniInteger(document_, "S", "Word", 2), 2);
  EXPECT_EQ(ReadIniInteger(document_, "S", "Empty", 2), 2);
  EXPECT_EQ(ReadIniInteger(document_, "S", "Missing", 2), 2);
}

// "yes" does not convert as an integer, so the default decides the result in both directions.
TEST_F(IniReaderTest, BooleanIsAnIntegerWithZeroFalse) {
  EXPECT_TRUE(ReadIniBool(document_, "S", "Two", false));
  EXPECT_FALSE(ReadIniBool(document_, "S", "Zero", true));
  EXPECT_FALSE(ReadIniBool(document_, "S", "Yes", false));
  EXPECT_TRUE(ReadIniBool(document_, "S", "Yes", true));
  EXPECT_TRUE(ReadIniBool(document_, "S", "Missing", true));
}

TEST_F(IniReaderTest, StringAndColour) {
  // String values are trimmed on both sides, and an empty value is returned as "" rather than as
  // the default.
  EXPECT_EQ(ReadIniString(document_, "S", "Text", "default"), "some text");
  EXPECT_EQ(ReadIniString(document_, "S", "Empty", "default"), "");
  EXPECT_EQ(ReadIniString(document_, "S", "Missing", "default"), "default");
  EXPECT_EQ(ReadIniColor(document_, "S", "Color"), 0xFF00FF);
  EXPECT_EQ(ReadIniColor(document_, "S", "NoColor"), kNoColor);
  EXPECT_EQ(ReadIniColor(document_, "S", "Missing"), kNoColor);
}

struct TCgiRecord {
  std::string Extension;
  int32_t Timeout = 5000;
  // Read passes each field's current value as the default, so a key absent from a section leaves
  // that field as it was.
  void Read(const TIniDocument& document, std::string_view section) {
    Extension = ReadIniString(document, section, "Extension", Extension);
    Timeout = ReadIniInteger(document, section, "Timeout", Timeout);
  }
};

TEST(IniNumberedSectionsTest, EachRecordStartsFromItsDefaults) {
  TIniDocument document =
      TIniDocument::Parse("[CGI0]\nExtension=.php\nTimeout=100\n[CGI1]\nExtension=.pl\n[CGI3]\nExtension=.py\n");
  // Sections are read from CGI0 upward and stop at the first missing number, so CGI3 after the gap
  // is never read. Record 1 keeps Timeout 5000, so it does not inherit the 100 of record 0.
  std::vector<TCgiRecord> records = ReadNumberedSections<TCgiRecord>(document, "CGI");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Extension, ".php");
  EXPECT_EQ(records[0].Timeout, 100);
  EXPECT_EQ(records[1].Extension, ".pl");
  EXPECT_EQ(records[1].Timeout, 5000);
  EXPECT_THAT(ReadNumberedSections<TCgiRecord>(document, "ISAPI"), IsEmpty());
}

}  // namespace
}  // namespace quorvel
