/*
 * Scrambling runs a 16-bit key through the bytes, each new key made from the previous one and the
 * scrambled byte, then packs the bytes three at a time into four alphabet characters; unscrambling
 * undoes both steps one group at a time.
 */
#include "config/uScrambledText.h"

#include <algorithm>
#include <cstdint>

namespace quorvel {
namespace {

// The form's constants: changing any of them makes every scrambled value written so far unreadable.
constexpr std::string_view kAlphabet = "Q7fKx2Lm9TzRb4WnYc0HsVa6PjE1gUo8DkXi3ZtAqF5rMuCw_NeSlyBhGpJdO-vI";
constexpr uint16_t kSeed = 0x5A17;
constexpr uint32_t kMultiplier = 52845;
constexpr uint32_t kAddend = 22719;

uint16_t NextKey(uint16_t key, uint8_t scrambledByte) {
  // The cast keeps only the low 16 bits of the product. Because the scrambled byte feeds the key
  // rather than the plain one, UnscrambleText can advance the key from the text it reads.
  return static_cast<uint16_t>((static_cast<uint32_t>(key) + scrambledByte) * kMultiplier + kAddend);
}

}  // namespace

std::string ScrambleText(std::string_view plain) {
  std::string bytes;
  uint16_t key = kSeed;
  for (char c : plain) {
    auto scrambled = static_cast<uint8_t>(static_cast<uint8_t>(c) ^ (key >> 8));
    bytes.push_back(static_cast<char>(scrambled));
    key = NextKey(key, scrambled);
  }
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t count = std::min<size_t>(3, bytes.size() - i);
    uint32_t value = 0;
    for (size_t j = 0; j < count; ++j) value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + j])) << (8 * j);
    // A short last group writes count+1 characters: 1 byte gives 2 characters and 2 bytes give 3,
    // so 4 plain bytes become 4+2 = 6 characters.
    for (size_t digit = 0; digit < count + 1; ++digit) text.push_back(kAlphabet[(value >> (6 * digit)) & 63]);
  }
  return text;
}

std::optional<std::string> UnscrambleText(std::string_view scrambled) {
  std::string plain;
  uint16_t key = kSeed;
  for (size_t i = 0; i < scrambled.size(); i += 4) {
    size_t count = std::min<size_t>(4, scrambled.size() - i);
    // A lone trailing character cannot hold a whole byte. Each group of c characters gives c-1
    // bytes, and empty input gives "".
    if (count < 2) return std::nullopt;
    uint32_t value = 0;
    for (size_t digit = 0; digit < count; ++digit) {
      size_t index = kAlphabet.find(scrambled[i + digit]);
      if (index == std::string_view::npos) return std::nullopt;
      value |= static_cast<uint32_t>(index) << (6 * digit);
    }
    for (size_t j = 0; j + 1 < count; ++j) {
      auto byte = static_cast<uint8_t>((value >> (8 * j)) & 0xFF);
      plain.push_back(static_cast<char>(byte ^ (key >> 8)));
      key = NextKey(key, byte);
    }
  }
  return plain;
}

}  // namespace quorvel
