#pragma once
// How each kind of configuration value is read. A value that does not convert never raises: it
// gives the key's default (integers, Booleans) or black (colours).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/uIniDocument.h"

namespace quorvel {

// red + green * 256 + blue * 65536, as the about box and splash windows expect.
using TColor = int32_t;
inline constexpr TColor kNoColor = 0x7FFFFFFF;
inline constexpr TColor kBlack = 0;

// Signed 32-bit decimal with an optional sign, or hexadecimal after "$", "x", "X", "0x" or "0X"
// (sign first, up to eight digits, read as the 32-bit pattern). nullopt for anything else,
// including "", trailing text and overflow.
std::optional<int32_t> ParseIniInteger(std::string_view text);
// RRGGBB or RGB with an optional "#"; a pair that is not hexadecimal counts as 0; any other
// length is black; "" is kNoColor.
TColor ParseIniColor(std::string_view text);
// Splits at "|" and line breaks. Blanks before an item are skipped, blanks after it kept; empty
// items are dropped; a quoted part (single or double quotes) may hold "|" and keeps its quotes.
std::vector<std::string> SplitIniList(std::string_view text);
// The items of text between separators: blanks before an item are skipped, a part enclosed in
// single or double quotes may hold separators and keeps its quotes, empty items are dropped.
std::vector<std::string> SplitQuotedItems(std::string_view text, bool (*isSeparator)(char));

std::string ReadIniString(const TIniDocument& document, std::string_view section, std::string_view key,
                          std::string_view defaultValue);
int32_t ReadIniInteger(const TIniDocument& document, std::string_view section, std::string_view key,
                       int32_t defaultValue);
// An integer: 0 is false, any other number true; words such as "true" give the default.
bool ReadIniBool(const TIniDocument& document, std::string_view section, std::string_view key, bool defaultValue);
// kNoColor when the key is absent or empty.
TColor ReadIniColor(const TIniDocument& document, std::string_view section, std::string_view key);

// Reads the numbered sections prefix0, prefix1, ... into records; each record type provides
// Read(const TIniDocument&, std::string_view section) and starts from its own defaults.
template <class TRecord>
std::vector<TRecord> ReadNumberedSections(const TIniDocument& document, std::string_view prefix) {
  std::vector<TRecord> records;
  for (const std::string& section : document.NumberedSections(prefix)) {
    TRecord record;
    record.Read(document, section);
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace quorvel
