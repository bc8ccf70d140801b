/*
 * ASCII-only text helpers: trimming, case mapping, comparison without regard to case, search and
 * replacement, splitting, and a case-insensitive ordering for sorted containers. The no-case
 * functions build on one another: SameText compares equal-length views byte by byte after lowering
 * ASCII letters, StartsWithNoCase, EndsWithNoCase and FindNoCase test slices with it, and
 * ReplaceAllNoCase walks the hits of FindNoCase. Bytes outside A–Z and a–z pass through unchanged,
 * so UTF-8 sequences are never altered.
 */
#include "platform/Strings.h"

#include <algorithm>

namespace quorvel {
namespace {

// Every control character and the space count as blank; the cast keeps bytes 0x80 and above
// positive, so they are never blank.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string TrimLeft(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsBlank(text[start])) ++start;
  return std::string(text.substr(start));
}

std::string TrimRight(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && IsBlank(text[end - 1])) --end;
  return std::string(text.substr(0, end));
}

// Trims the right end first, then the left end of the result; all-blank text gives an empty
// string.
std::string Trim(std::string_view text) { return TrimLeft(TrimRight(text)); }

std::string ToUpperAscii(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), UpperAscii);
  return result;
}

std::string ToLowerAscii(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), LowerAscii);
  return result;
}

bool SameText(std::string_view a, std::string_view b) {
  // Equal byte lengths are required, which holds because only ASCII letters fold and folding keeps
  // the length.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && SameText(text.substr(text.size() - suffix.size()), suffix);
}

size_t FindNoCase(std::string_view haystack, std::string_view needle, size_t from) {
  // An empty needle matches at from itself, e.g. FindNoCase("abc", "", 3) is 3; a from past the
  // end gives npos.
  if (needle.empty()) return from <= haystack.size() ? from : std::string_view::npos;
  // Tries every start where the needle still fits: "xABy" searched for "ab" from 0 checks 0, 1 and
  // 2 and returns 1.
  for (size_t i = from; i + needle.size() <= haystack.size(); ++i)
    if (SameText(haystack.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

std::string ReplaceAllNoCase(std::string_view text, std::string_view pattern, std::string_view replacement) {
  // An empty pattern would match at every position without advancing, so the text comes back as it
  // is.
  if (pattern.empty()) return std::string(text);
  std::string result;
  size_t pos = 0;
  // The search resumes after each hit's end, so matches never overlap: "aaa" with "aa" replaced by
  // "b" gives "ba".
  for (size_t hit; (hit = FindNoCase(text, pattern, pos)) != std::string_view::npos; pos = hit + pattern.size()) {
    result.append(text.substr(pos, hit - pos));
    result.append(replacement);
  }
  result.append(text.substr(pos));
  return result;
}

std::string ReplaceAll(std::string_view text, std::string_view pattern, std::string_view replacement) {
  if (pattern.empty()) return std::string(text);
  std::string result;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(pattern, pos)) != std::string_view::npos; pos = hit + pattern.size()) {
    result.append(text.substr(pos, hit - pos));
    result.append(replacement);
  }
  result.append(text.substr(pos));
  return result;
}

// Only space and tab are removed, unlike IsBlank, which covers every control character.
std::string RemoveBlanks(std::string_view text) {
  std::string result;
  for (char c : text)
    if (c != ' ' && c != '\t') result.push_back(c);
  return result;
}

std::vector<std::string> SplitString(std::string_view text, char delimiter) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Running i up to size() lets the end of the text close the last part: "a,,b" gives "a", "",
  // "b", and "" gives one empty part.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == delimiter) {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Orders by lowered bytes, so "ABC" and "abc" are the same key; is_transparent lets lookups take a
// string_view without building a string.
bool NoCaseLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
}

}  // namespace quorvel
