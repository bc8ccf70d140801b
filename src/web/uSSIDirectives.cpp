/*
 * Implements the PCRE2 wrapper and the directive scanner. TSSIPattern owns a compiled pattern and
 * a match context carrying the work limits. Each Match call creates its own match data, so calls
 * share only the code and the context. FindAll looks for each "<!--" followed by optional blanks
 * and '#' and cuts the subject at the last "-->" within kMaxDirectiveBytes. It runs an anchored
 * match there and counts failures against kMaxFailedAttempts.
 */
#include "web/uSSIDirectives.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <stdexcept>

namespace quorvel {
namespace {

// Group 3 captures the opening quote only so that \3 requires the same quote to close the value.
constexpr std::string_view kDirectivePattern = R"(<!--\s*#([^\s>]*)\s*([^=>]*?)=(['"])(.*?)\3\s*-->)";
constexpr std::string_view kCommentOpen = "<!--";
constexpr std::string_view kCommentClose = "-->";
constexpr size_t kNameGroup = 1;
constexpr size_t kParameterGroup = 2;
constexpr size_t kValueGroup = 4;

// The blanks of "\s" without Unicode properties.
bool IsPatternBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

pcre2_code* Code(void* code) { return static_cast<pcre2_code*>(code); }

std::string GroupText(std::string_view subject, const TSSIPattern::TGroup& group) {
  return group.Set ? std::string(subject.substr(group.Offset, group.Length)) : std::string();
}

}  // namespace

TSSIPattern::TSSIPattern(std::string_view pattern, uint32_t options, uint32_t matchLimit) {
  int error = 0;
  PCRE2_SIZE errorOffset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &errorOffset,
                        nullptr);
  // On failure, error holds the PCRE2 error code and the exception message includes the pattern
  // text.
  if (code_ == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof(message));
    throw std::invalid_argument("Pattern " + std::string(pattern) + ": " + reinterpret_cast<const char*>(message));
  }
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  if (context == nullptr) {
    // The code is freed here because the destructor does not run for a constructor that throws.
    pcre2_code_free(Code(code_));
    throw std::bad_alloc();
  }
  // Reaching any of these limits makes pcre2_match return an error instead of working on; Match
  // then returns nullopt.
  pcre2_set_match_limit(context, matchLimit);
  pcre2_set_depth_limit(context, kDefaultDepthLimit);
  pcre2_set_heap_limit(context, kDefaultHeapLimitKiB);
  context_ = context;
}

TSSIPattern::~TSSIPattern() {
  pcre2_match_context_free(static_cast<pcre2_match_context*>(context_));
  pcre2_code_free(Code(code_));
}

std::optional<TSSIPattern::TMatch> TSSIPattern::Match(std::string_view subject, size_t start, bool anchored) const {
  // Match data sized from the pattern is created per call and freed before returning, which keeps
  // Match usable from several threads at once.
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(Code(code_), nullptr);
  if (data == nullptr) throw std::bad_alloc();
  const int result = pcre2_match(Code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                                 anchored ? PCRE2_ANCHORED : 0, data, static_cast<pcre2_match_context*>(context_));
  std::optional<TMatch> match;
  // Any non-positive result, whether no match or a reached limit, leaves match empty.
  if (result > 0) {
    const uint32_t pairs = pcre2_get_ovector_count(data);
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
    match.emplace(pairs);
    for (uint32_t i = 0; i < pairs; ++i) {
      // Groups that did not take part keep Set = false, which GroupText reads as "".
      if (vector[2 * i] == PCRE2_UNSET) continue;
      (*match)[i] = TGroup{vector[2 * i], vector[2 * i + 1] - vector[2 * i], true};
    }
  }
  pcre2_match_data_free(data);
  return match;
}

const TSSIDirectiveScanner& TSSIDirectiveScanner::Instance() {
  // A function-local static is built once, at the first call, with thread-safe initialisation.
  static const TSSIDirectiveScanner scanner;
  return scanner;
}

TSSIDirectiveScanner::TSSIDirectiveScanner()
    : pattern_(kDirectivePattern, PCRE2_CASELESS | PCRE2_DOTALL, kDirectiveMatchLimit) {}

std::vector<TSSIDirective> TSSIDirectiveScanner::FindAll(std::string_view text) const {
  size_t failedAttempts = 0;
  return FindAll(text, failedAttempts);
}

std::vector<TSSIDirective> TSSIDirectiveScanner::FindAll(std::string_view text, size_t& failedAttempts) const {
  std::vector<TSSIDirective> directives;
  // Without any "<!--" nothing can match, so the "-->" table is not even built.
  if (text.find(kCommentOpen) == std::string_view::npos) return directives;

  // A directive ends with "-->", so an attempt needs the text only up to the last "-->" within
  // reach; knowing them all up front keeps every attempt's bound cheap to find.
  std::vector<size_t> closeEnds;
  // Ends are collected left to right, so closeEnds is sorted ascending, as upper_bound below
  // requires.
  for (size_t at = text.find(kCommentClose); at != std::string_view::npos; at = text.find(kCommentClose, at + 1))
    closeEnds.push_back(at + kCommentClose.size());

  size_t from = 0;
  while (failedAttempts < kMaxFailedAttempts) {
    const size_t open = text.find(kCommentOpen, from);
    if (open == std::string_view::npos) break;
    // Moving only one byte past this "<!--" lets the next search find a later one even when this
    // is no directive; a plain comment without '#' is skipped without counting as a failed
    // attempt.
    from = open + 1;
    size_t hash = open + kCommentOpen.size();
    while (hash < text.size() && IsPatternBlank(text[hash])) ++hash;
    if (hash >= text.size() || text[hash] != '#') continue;

    // Example: an opener at 100 reaches up to 16484; with "-->" ends at 50, 120 and 20000,
    // upper_bound stops at 20000, so the subject is cut at 120. An end at or before the '#' cannot
    // close this directive, so the place is skipped.
    const size_t reach = std::min(text.size(), open + kMaxDirectiveBytes);
    auto last = std::upper_bound(closeEnds.begin(), closeEnds.end(), reach);
    if (last == closeEnds.begin() || *(last - 1) <= hash) continue;
    const std::string_view bounded = text.substr(0, *(last - 1));

    // Anchored at the opener and ending at the chosen "-->", so the lazy value group cannot run on
    // into later text.
    const std::optional<TSSIPattern::TMatch> match = pattern_.Match(bounded, open, true);
    if (!match) {
      ++failedAttempts;
      continue;
    }
    const TSSIPattern::TGroup& whole = (*match)[0];
    directives.push_back(TSSIDirective{whole.Offset, whole.Length, GroupText(text, (*match)[kNameGroup]),
                                       GroupText(text, (*match)[kParameterGroup]),
                                       GroupText(text, (*match)[kValueGroup])});
    // Scanning resumes after the whole match, so directives never overlap.
    from = whole.Offset + whole.Length;
  }
  return directives;
}

}  // namespace quorvel
