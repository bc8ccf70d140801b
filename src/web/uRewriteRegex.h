#pragma once
// The regular expressions of the rewrite rules, compiled once per rule set with PCRE2 and shared
// read-only by every connection thread.
//
// Dialect: Perl-compatible. Subjects and patterns are UTF-8 ("." is one character; a subject with
// invalid UTF-8 simply fails to match there). "." also matches line breaks and "$" only matches
// at the very end, so an encoded line break in a URL cannot slip past an anchored pattern.
//
// Every match runs under limits, so a pattern that backtracks catastrophically on a hostile URL
// fails with an error instead of holding a thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Steps of the matching engine for one search, its backtracking depth and its heap.
inline constexpr uint32_t kRewriteMatchLimit = 1'000'000;
inline constexpr uint32_t kRewriteDepthLimit = 10'000;
inline constexpr uint32_t kRewriteHeapLimitKiB = 16 * 1024;

// A pattern that does not compile; the message names the offset.
class ERewriteRegexCompile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A search that ran into a limit or failed inside the library.
class ERewriteRegexMatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TRegexMatch {
  // Group 0 is the whole match; a group that took no part in the match is "".
  std::vector<std::string> Groups;
};

class TRewriteRegex {
 public:
  // Throws ERewriteRegexCompile.
  TRewriteRegex(std::string_view pattern, bool caseless);
  ~TRewriteRegex();
  TRewriteRegex(const TRewriteRegex&) = delete;
  TRewriteRegex& operator=(const TRewriteRegex&) = delete;

  // The first match anywhere in subject; nullopt when there is none. Throws ERewriteRegexMatch.
  std::optional<TRegexMatch> Search(std::string_view subject) const;
  uint32_t GroupCount() const { return groupCount_; }
  const std::string& Pattern() const { return pattern_; }

 private:
  struct TCode;
  std::unique_ptr<TCode> code_;
  std::string pattern_;
  uint32_t groupCount_ = 0;
};

}  // namespace quorvel
