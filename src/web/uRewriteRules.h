#pragma once
// The rules file of the rewrite engine and what it is read into.
//
// One directive per line; lines are trimmed; empty lines, "#" comments and lines that begin with
// none of the three directive names (ASCII case ignored) are skipped, so an "RewriteEngine On"
// line does no harm. Fields are separated by blanks or tabs.
//   RewriteBase  /base        base of the rules created after it ("/" by default; a final "/" is added)
//   RewriteCond  TestString  [!]Pattern  [flags]     flags NC (no case), OR (next condition is an alternative)
//   RewriteRule  [!]Pattern  Substitution  [flags]   flags L, NC, R or R=3xx, QSA
// A condition pattern "=text", ">text", "<text" compares; "-d", "-f", "-s" test the file system;
// anything else is a regular expression. Flags are comma-separated names, ASCII case ignored (the
// long names last, nocase, redirect, qsappend, ornext are accepted; END is L, since rules run once;
// PT changes nothing, since aliases always apply after rewriting).
//
// Each rule owns the conditions written directly before it. A line that cannot be read takes the
// rule it belongs to out of the set, and conditions left without a rule at the end of the file
// are dropped: both are reported, never turned into a rule that matches everything.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/uRewriteRegex.h"
#include "web/uRewriteSubstitution.h"

namespace quorvel {

inline constexpr int kDefaultRewriteRedirectStatus = 301;

enum class TRewriteCondKind : uint8_t {
  Regex = 0,
  Equal = 1,
  Greater = 2,
  Less = 3,
  IsFolder = 4,
  IsFile = 5,
  IsNonEmptyFile = 6,
};

enum TRewriteCondFlag : uint8_t { kCondNoCase = 1u << 0, kCondOr = 1u << 1 };
enum TRewriteRuleFlag : uint8_t { kRuleLast = 1u << 0, kRuleNoCase = 1u << 1, kRuleRedirect = 1u << 2, kRuleQsa = 1u << 3 };

struct TRewriteCond {
  std::string TestString;
  std::string Pattern;
  TRewriteCondKind Kind = TRewriteCondKind::Regex;
  bool Negate = false;
  uint8_t Flags = 0;
  // Kind Regex: the compiled pattern, or null with the reason when it does not compile.
  std::shared_ptr<const TRewriteRegex> Regex;
  std::string RegexError;
  size_t LineNumber = 0;

  bool Has(TRewriteCondFlag flag) const { return (Flags & flag) != 0; }
};
using TRewriteCondList = std::vector<TRewriteCond>;

struct TRewriteRule {
  TRewriteCondList Conditions;
  std::string Base = "/";
  std::string Pattern;
  std::string Substitution;
  bool Negate = false;
  uint8_t Flags = 0;
  int RedirectStatus = kDefaultRewriteRedirectStatus;
  std::shared_ptr<const TRewriteRegex> Regex;
  std::string RegexError;
  TRewriteSubstitution Template;
  size_t LineNumber = 0;

  bool Has(TRewriteRuleFlag flag) const { return (Flags & flag) != 0; }
};
using TRewriteRuleList = std::vector<TRewriteRule>;

struct TRewriteParseResult {
  TRewriteRuleList Rules;
  // "<source> line N: <what>: <the line>", for the log.
  std::vector<std::string> Messages;
};

TRewriteParseResult ParseRewriteRules(std::string_view text, std::string_view sourceName);

}  // namespace quorvel
