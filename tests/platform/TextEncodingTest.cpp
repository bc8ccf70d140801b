/*
 * Checks the text decoding used for reading files. DecodeText keeps valid UTF-8 as it is and drops
 * a leading byte-order mark. It reads any other input as Windows-1252, including truncated or
 * overlong UTF-8, and turns bytes that code page leaves undefined into the C1 control of the same
 * value. Cp1252ToUtf8 is tried on a long input. ReadTextFile is tried against real files in a
 * temporary folder for each test, where a missing file yields no value and a folder throws.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>

#include "platform/TextEncoding.h"

namespace quorvel::platform {
namespace {

struct DecodeCase {
  const char* description;
  std::string bytes;
  std::string expected;
};

// GoogleTest calls this to print a parameter, so failures show the description instead of raw
// bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.description; }

class DecodeTextTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTextTest, Decodes) {
  EXPECT_EQ(DecodeText(GetParam().bytes), GetParam().expected) << GetParam().description;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTextTest,
    ::testing::Values(DecodeCase{"ASCII unchanged", "[Main]\r\nA=1", "[Main]\r\nA=1"},
                      DecodeCase{"valid UTF-8 unchanged", "caf\xC3\xA9 \xE2\x82\xAC", "caf\u00E9 \u20AC"},
                      DecodeCase{"byte-order mark dropped", "\xEF\xBB\xBF[Main]", "[Main]"},
                      DecodeCase{"only a byte-order mark", "\xEF\xBB\xBF", ""},
                      DecodeCase{"Windows-1252 letters and euro sign", "caf\xE9 \x80 \xFC\xDF",
                                 "caf\u00E9 \u20AC \u00FC\u00DF"},
                      DecodeCase{"Windows-1252 punctuation", "\x93quoted\x94 \x85", "\u201Cquoted\u201D \u2026"},
                      DecodeCase{"undefined code points become C1 controls",
                                 "a\x81"
                                 "b\x8D\x8F\x90\x9D",
                                 "a\u0081b\u008D\u008F\u0090\u009D"},
                      DecodeCase{"truncated UTF-8 sequence read as Windows-1252", "ab\xC3", "ab\u00C3"},
                      DecodeCase{"overlong UTF-8 read as Windows-1252", "\xC0\xAF", "\u00C0\u00AF"},
                      DecodeCase{"byte-order mark dropped before Windows-1252 text", "\xEF\xBB\xBF\xE9", "\u00E9"},
                      DecodeCase{"empty", "", ""}));

TEST(Cp1252Test, LongTextCrossesTheConversionBuffer) {
  // Each of the 20000 bytes becomes a two-byte UTF-8 sequence, so the result must be 40000 bytes,
  // and its last two bytes must still be a whole é.
  std::string bytes(20000, '\xE9');
  std::string text = Cp1252ToUtf8(bytes);
  ASSERT_EQ(text.size(), 40000u);
  EXPECT_EQ(text.substr(39998), "\u00E9");
}

class ReadTextFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the folder after the test keeps tests apart, and removing it first clears anything
    // left by an earlier run that did not reach TearDown.
    folder_ = std::filesystem::path(::testing::TempDir()) /
              ("text_file_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

TEST_F(ReadTextFileTest, ReadsAndDecodes) {
  std::string path = (folder_ / "messages.ini").string();
  // Binary mode keeps the CRLF line ends, which the expected text shows unchanged.
  std::ofstream(path, std::ios::binary) << "[german]\r\nx=Gr\xFC\xDF"
                                           "e\r\n";
  EXPECT_EQ(ReadTextFile(path), "[german]\r\nx=Gr\u00FC\u00DFe\r\n");
}

TEST_F(ReadTextFileTest, MissingFileIsNoError) {
  EXPECT_EQ(ReadTextFile((folder_ / "none.ini").string()), std::nullopt);
  // A missing parent folder is likewise no error.
  EXPECT_EQ(ReadTextFile((folder_ / "none" / "deeper.ini").string()), std::nullopt);
}

TEST_F(ReadTextFileTest, FolderInPlaceOfTheFileThrows) {
  EXPECT_THROW(ReadTextFile(folder_.string()), std::runtime_error);
}

}  // namespace
}  // namespace quorvel::platform
