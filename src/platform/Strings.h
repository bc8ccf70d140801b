#pragma once
// Text helpers shared by every subsystem. Names and keys in configuration files compare without
// regard to ASCII letter case; the text itself is UTF-8 and is never case-folded beyond ASCII.
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);
std::string ToUpperAscii(std::string_view text);
std::string ToLowerAscii(std::string_view text);
bool SameText(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EndsWithNoCase(std::string_view text, std::string_view suffix);
// Position of needle in haystack without regard to ASCII case, or npos.
size_t FindNoCase(std::string_view haystack, std::string_view needle, size_t from = 0);
// Replaces every occurrence of pattern (ASCII case ignored) by replacement, left to right,
// never rescanning inserted text.
std::string ReplaceAllNoCase(std::string_view text, std::string_view pattern, std::string_view replacement);
std::string ReplaceAll(std::string_view text, std::string_view pattern, std::string_view replacement);
std::string RemoveBlanks(std::string_view text);
std::vector<std::string> SplitString(std::string_view text, char delimiter);

struct NoCaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

}  // namespace quorvel
