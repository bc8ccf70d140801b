/*
 * Wraps PCRE2 compilation and matching for the rewrite patterns. The constructor compiles the
 * pattern once with fixed options and records how many groups it has. Search allocates its own
 * match data on each call, so one compiled pattern can serve many threads at once. Every search
 * uses one process-wide context that carries the step, depth and heap limits. Failures come out as
 * exceptions: a compile error names the offset, and a match error (a limit included) carries the
 * library's message.
 */
#include "web/uRewriteRegex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "platform/Format.h"

namespace quorvel {

namespace {

// When the library cannot describe the code (negative return), the bare number is reported
// instead.
std::string ErrorText(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buffer);
}

struct TMatchContextDeleter {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct TMatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// One context with the limits, shared read-only by every search.
const pcre2_match_context* LimitedMatchContext() {
  // The static is built on first use. If the lambda throws, the static stays unbuilt and the next
  // call tries again.
  static const std::unique_ptr<pcre2_match_context, TMatchContextDeleter> context = [] {
    std::unique_ptr<pcre2_match_context, TMatchContextDeleter> made(pcre2_match_context_create(nullptr));
    if (!made) throw std::bad_alloc();
    pcre2_set_match_limit(made.get(), kRewriteMatchLimit);
    pcre2_set_depth_limit(made.get(), kRewriteDepthLimit);
    pcre2_set_heap_limit(made.get(), kRewriteHeapLimitKiB);
    return made;
  }();
  return context.get();
}

}  // namespace

struct TRewriteRegex::TCode {
  pcre2_code* Code = nullptr;
  ~TCode() { pcre2_code_free(Code); }
};

TRewriteRegex::TRewriteRegex(std::string_view pattern, bool caseless) : code_(std::make_unique<TCode>()), pattern_(pattern) {
  // MATCH_INVALID_UTF turns invalid UTF-8 in a subject into a non-match rather than an error.
  // NEVER_BACKSLASH_C rejects "\C", which could split a multi-byte character.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;
  if (caseless) options |= PCRE2_CASELESS;
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  code_->Code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &errorCode,
                              &errorOffset, nullptr);
  if (code_->Code == nullptr) {
    throw ERewriteRegexCompile(Format("pattern \"%s\" does not compile at offset %s: %s",
                                      {pattern, std::to_string(errorOffset), ErrorText(errorCode)}));
  }
  // The group count sizes the Groups vector in Search, so every group index up to it exists even
  // when unset.
  pcre2_pattern_info(code_->Code, PCRE2_INFO_CAPTURECOUNT, &groupCount_);
}

TRewriteRegex::~TRewriteRegex() = default;

std::optional<TRegexMatch> TRewriteRegex::Search(std::string_view subject) const {
  // Match data is made per call from the pattern's size, so concurrent searches share nothing but
  // the read-only code and context.
  std::unique_ptr<pcre2_match_data, TMatchDataDeleter> data(pcre2_match_data_create_from_pattern(code_->Code, nullptr));
  if (!data) throw std::bad_alloc();
  // The library's signature takes a non-const context, hence the cast; the search only reads the
  // limits.
  const int result = pcre2_match(code_->Code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                                 data.get(), const_cast<pcre2_match_context*>(LimitedMatchContext()));
  if (result == PCRE2_ERROR_NOMATCH) return std::nullopt;
  // Any other negative result, such as a reached match, depth or heap limit, is an error, not a
  // non-match.
  if (result < 0) {
    throw ERewriteRegexMatch(Format("pattern \"%s\" failed on the request: %s", {pattern_, ErrorText(result)}));
  }
  const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data.get());
  TRegexMatch match;
  match.Groups.reserve(groupCount_ + 1);
  // result is one more than the highest group that matched. Example: pattern "(a)(b)?" on "xa"
  // returns 2, giving Groups "a", "a", "" (group 2 is unset since 2 >= result).
  for (uint32_t group = 0; group <= groupCount_; ++group) {
    const PCRE2_SIZE start = offsets[2 * group];
    const PCRE2_SIZE end = offsets[2 * group + 1];
    // Groups past the highest one that matched, and groups that did not take part, are unset.
    if (static_cast<int>(group) >= result || start == PCRE2_UNSET || end < start) {
      match.Groups.emplace_back();
    } else {
      match.Groups.emplace_back(subject.substr(start, end - start));
    }
  }
  return match;
}

}  // namespace quorvel
