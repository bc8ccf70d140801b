/*
 * Turns raw INI text into typed values. ParseIniInteger and ParseIniColor convert text alone. The
 * ReadIni* functions look a key up through TIniDocument::Get and fall back to the caller's default
 * when it is absent. When the document has an Audit, they report to it any value that does not
 * convert. SplitQuotedItems splits lists while keeping quoted separators, and SplitIniList fixes
 * which characters separate.
 */
#include "config/uIniValues.h"

#include "platform/Strings.h"

namespace quorvel {
namespace {

// Three limits: any 32-bit pattern for hexadecimal, the largest int32_t for positive decimals, and
// the magnitude of the smallest int32_t for negative decimals.
constexpr uint64_t kMaxHexPattern = 0xFFFFFFFFull;
constexpr uint64_t kMaxPositiveDecimal = 0x7FFFFFFFull;
constexpr uint64_t kMaxNegativeDecimal = 0x80000000ull;

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Consumes the hexadecimal prefix at the start of digits, if any.
bool StripHexPrefix(std::string_view& digits) {
  // Single-character prefixes are checked first. "0x" begins with '0', so it is never taken for
  // one of them.
  if (digits.starts_with('$') || digits.starts_with('x') || digits.starts_with('X')) {
    digits.remove_prefix(1);
    return true;
  }
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
    return true;
  }
  return false;
}

std::optional<uint64_t> ParseMagnitude(std::string_view digits, int base, uint64_t limit) {
  // Empty digits fail, so "-", "$" or "0x" alone give nullopt.
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    int digit = base == 16 ? HexDigitValue(c) : ((c >= '0' && c <= '9') ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Checked after each digit. Since the limit is at most 0xFFFFFFFF, value * 16 + 15 never
    // overflows uint64_t. No blanks are skipped, so " 5" fails.
    if (value > limit) return std::nullopt;
  }
  return value;
}

int ColorPair(char high, char low) {
  int h = HexDigitValue(high);
  int l = HexDigitValue(low);
  // Example: "1G" gives 0, because G is not hexadecimal.
  return (h < 0 || l < 0) ? 0 : h * 16 + l;
}

// What ParseIniColor reads as the colour written, rather than falling back to black.
bool IsWellFormedColor(std::string_view text) {
  std::string trimmed = Trim(text);
  std::string_view digits = trimmed;
  if (digits.starts_with('#')) digits.remove_prefix(1);
  // Blank text counts as well formed, since ParseIniColor turns it into kNoColor. A lone "#" does
  // not count and reads as black.
  if (trimmed.empty()) return true;
  if (digits.size() != 6 && digits.size() != 3) return false;
  for (char c : digits)
    if (HexDigitValue(c) < 0) return false;
  return true;
}

}  // namespace

std::optional<int32_t> ParseIniInteger(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (StripHexPrefix(text)) {
    std::optional<uint64_t> pattern = ParseMagnitude(text, 16, kMaxHexPattern);
    if (!pattern) return std::nullopt;
    uint32_t bits = static_cast<uint32_t>(*pattern);
    // Hexadecimal is read as a bit pattern and negated in 32 bits, so "$FFFFFFFF" and "-$1" both
    // give -1.
    return static_cast<int32_t>(negative ? 0u - bits : bits);
  }
  std::optional<uint64_t> magnitude = ParseMagnitude(text, 10, negative ? kMaxNegativeDecimal : kMaxPositiveDecimal);
  if (!magnitude) return std::nullopt;
  // Negation goes through int64_t so that "-2147483648", whose magnitude is 0x80000000, fits.
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(*magnitude)) : static_cast<int32_t>(*magnitude);
}

TColor ParseIniColor(std::string_view text) {
  std::string trimmed = Trim(text);
  if (trimmed.empty()) return kNoColor;
  std::string_view digits = trimmed;
  if (digits.starts_with('#')) digits.remove_prefix(1);
  int red = 0, green = 0, blue = 0;
  if (digits.size() == 6) {
    red = ColorPair(digits[0], digits[1]);
    green = ColorPair(digits[2], digits[3]);
    blue = ColorPair(digits[4], digits[5]);
  } else if (digits.size() == 3) {
    // Each short digit is doubled: "F80" reads as FF, 88, 00, giving 255 + 136 * 256 = 35071.
    red = ColorPair(digits[0], digits[0]);
    green = ColorPair(digits[1], digits[1]);
    blue = ColorPair(digits[2], digits[2]);
  } else {
    return kBlack;
  }
  // Red is the low byte, so "#FF0000" gives 255 and "0000FF" gives 16711680.
  return red + green * 256 + blue * 65536;
}

std::vector<std::string> SplitQuotedItems(std::string_view text, bool (*isSeparator)(char)) {
  auto isQuote = [](char c) { return c == '"' || c == '\''; };
  std::vector<std::string> items;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || isSeparator(text[pos]))) ++pos;
    size_t start = pos;
    char openQuote = 0;
    for (; pos < text.size(); ++pos) {
      char c = text[pos];
      // A quote of the other kind inside an open quote is plain text. An unclosed quote runs to
      // the end of text.
      if (isQuote(c)) {
        if (openQuote == 0)
          openQuote = c;
        else if (openQuote == c)
          openQuote = 0;
      } else if (openQuote == 0 && isSeparator(c)) {
        break;
      }
    }
    // Example: "a | 'b|c' |" gives "a " and "'b|c' ", each keeping its trailing blank.
    if (pos > start) items.emplace_back(text.substr(start, pos - start));
    // At the end of text this steps one past size, which only ends the loop.
    ++pos;  // past the separator
  }
  return items;
}

std::vector<std::string> SplitIniList(std::string_view text) {
  return SplitQuotedItems(text, [](char c) { return c == '|' || c == '\r' || c == '\n'; });
}

std::string ReadIniString(const TIniDocument& document, std::string_view section, std::string_view key,
                          std::string_view defaultValue) {
  std::optional<std::string> value = document.Get(section, key);
  // A key present with an empty value gives "", not the default.
  return value ? std::move(*value) : std::string(defaultValue);
}

int32_t ReadIniInteger(const TIniDocument& document, std::string_view section, std::string_view key,
                       int32_t defaultValue) {
  std::optional<std::string> value = document.Get(section, key);
  if (!value) return defaultValue;
  std::optional<int32_t> number = ParseIniInteger(*value);
  // A present but empty value also fails to convert, so it gets the default and is noted.
  if (!number && document.Audit() != nullptr)
    document.Audit()->NoteBadValue(section, key, *value,
                                   "is not a whole number; the default " + std::to_string(defaultValue) + " is used");
  return number.value_or(defaultValue);
}

bool ReadIniBool(const TIniDocument& document, std::string_view section, std::string_view key, bool defaultValue) {
  std::optional<std::string> value = document.Get(section, key);
  if (!value) return defaultValue;
  std::optional<int32_t> number = ParseIniInteger(*value);
  if (!number && document.Audit() != nullptr)
    document.Audit()->NoteBadValue(section, key, *value,
                                   std::string("is not 0 or 1; the default ") + (defaultValue ? "1" : "0") + " is used");
  // Example: "2" and "-1" read true, "0" reads false, and "yes" gives the default.
  return number ? *number != 0 : defaultValue;
}

TColor ReadIniColor(const TIniDocument& document, std::string_view section, std::string_view key) {
  std::optional<std::string> value = document.Get(section, key);
  if (!value) return kNoColor;
  // Checked before parsing, with the same trimming and length rules, so the note matches what
  // ParseIniColor returns.
  if (document.Audit() != nullptr && !IsWellFormedColor(*value))
    document.Audit()->NoteBadValue(section, key, *value, "is not a colour written RRGGBB or RGB; black is used");
  return ParseIniColor(*value);
}

}  // namespace quorvel
