// The scrambled form of engine accounts in http.ini.
#include "config/uScrambledText.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Round-trips the empty text, lengths one to three, non-ASCII text, 1000 characters and embedded
// NUL and 0xFF bytes. The scrambled form must hold no character that would break an ini line.
TEST(ScrambledTextTest, EveryTextComesBackAsItWas) {
  for (std::string plain : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("root"), std::string("pässwörd with spaces & \"quotes\""),
                            std::string(1000, 'z'), std::string("\0\x01\xff", 3)}) {
    std::string scrambled = ScrambleText(plain);
    EXPECT_EQ(scrambled.find_first_of(" \t\r\n=;[]"), std::string::npos) << "fits on an ini line";
    // Only texts longer than two characters are checked for showing through.
    if (plain.size() > 2) {
      EXPECT_EQ(scrambled.find(plain), std::string::npos);
    }
    EXPECT_EQ(UnscrambleText(scrambled), plain);
  }
}

TEST(ScrambledTextTest, TextNotInTheFormIsRefused) {
  EXPECT_EQ(UnscrambleText("a b"), std::nullopt);      // outside the alphabet
  EXPECT_EQ(UnscrambleText(ScrambleText("abc") + "Q"), std::nullopt);  // a group of one
  // Empty input unscrambles to an empty text rather than being refused.
  EXPECT_EQ(UnscrambleText(""), std::string());
}

}  // namespace
}  // namespace quorvel
