#pragma once
// Finding server-side include directives in a page: an HTML comment of the form
// <!--#directive param="value" --> (or with single quotes), matched with
//   <!--\s*#([^\s>]*)\s*([^=>]*?)=(['"])(.*?)\3\s*-->
// case-insensitively, "." matching line breaks. Group 1 is the directive, group 2 the parameter,
// group 4 the value. Pages are matched as bytes, whatever their encoding.
//
// Bounds, so that no page can hold a connection's thread: a directive longer than
// kMaxDirectiveBytes is not recognised, each attempt stops after kDirectiveMatchLimit steps of
// the matcher, and after kMaxFailedAttempts places that begin like a directive but are none, the
// rest of the text is left unscanned.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// A PCRE2 pattern compiled once and matched from any thread, with limits on the work one match
// may do. A match that reaches a limit counts as no match.
class TSSIPattern {
 public:
  static constexpr uint32_t kDefaultMatchLimit = 500'000;
  static constexpr uint32_t kDefaultDepthLimit = 10'000;
  static constexpr uint32_t kDefaultHeapLimitKiB = 16 * 1024;

  struct TGroup {
    size_t Offset = 0;
    size_t Length = 0;
    bool Set = false;
  };
  using TMatch = std::vector<TGroup>;  // [0] is the whole match

  // options: PCRE2 compile options. Throws std::invalid_argument when the pattern does not compile.
  TSSIPattern(std::string_view pattern, uint32_t options, uint32_t matchLimit = kDefaultMatchLimit);
  ~TSSIPattern();
  TSSIPattern(const TSSIPattern&) = delete;
  TSSIPattern& operator=(const TSSIPattern&) = delete;

  // The first match in subject at or after start (anchored: only at start).
  std::optional<TMatch> Match(std::string_view subject, size_t start, bool anchored) const;

 private:
  void* code_ = nullptr;     // pcre2_code_8
  void* context_ = nullptr;  // pcre2_match_context_8
};

struct TSSIDirective {
  size_t Offset = 0;  // of "<!--" in the text
  size_t Length = 0;  // up to and including "-->"
  std::string Name;
  std::string Parameter;
  std::string Value;
};

class TSSIDirectiveScanner {
 public:
  static constexpr size_t kMaxDirectiveBytes = 16 * 1024;
  static constexpr uint32_t kDirectiveMatchLimit = TSSIPattern::kDefaultMatchLimit;
  static constexpr size_t kMaxFailedAttempts = 128;

  // The pattern above, compiled once for the whole program.
  static const TSSIDirectiveScanner& Instance();

  TSSIDirectiveScanner();

  // Every directive of text, left to right, none overlapping another. failedAttempts carries the
  // count of places that began like a directive but were none, across the calls for one page.
  std::vector<TSSIDirective> FindAll(std::string_view text, size_t& failedAttempts) const;
  std::vector<TSSIDirective> FindAll(std::string_view text) const;

 private:
  TSSIPattern pattern_;
};

}  // namespace quorvel
