#pragma once
// The substitution of a rewrite rule, split once into parts when the rules are loaded:
//   %{NAME}        a server variable (unknown names stay as written)
//   %N             the N-th condition capture, N of any number of digits ("%10" is capture 10);
//                  a capture that does not exist stays as written
//   $0, $&         the whole match of the rule's pattern
//   $1 .. $9       a group of the pattern ("$10" is group 1 followed by "0")
//   ${N}           group N
//   \c             the character c itself
// Everything a part brings in (variable values, captures, groups: text that came from the
// request) is inserted as it is. It is never read again as a reference or an escape, and a "?" in
// it never starts the query: only a "?" written in the substitution itself does.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class TRewriteVariables;

enum class TSubstitutionPartKind { Literal, Variable, ConditionCapture, RuleGroup };

struct TSubstitutionPart {
  TSubstitutionPartKind Kind = TSubstitutionPartKind::Literal;
  std::string Text;   // Literal: the text; Variable: the name; otherwise the reference as written
  size_t Number = 0;  // ConditionCapture: 1-based index; RuleGroup: group number (0 = whole match)
};

struct TSubstitutionOutput {
  std::string Path;         // before the first written "?"
  std::string Query;        // after it
  bool HasQuery = false;    // the substitution wrote a "?"
};

class TRewriteSubstitution {
 public:
  TRewriteSubstitution() = default;
  explicit TRewriteSubstitution(std::string_view text);

  // groups: the pattern's match (empty when the rule applied through a negated pattern).
  TSubstitutionOutput Expand(const TRewriteVariables& variables, const std::vector<std::string>& conditionCaptures,
                             const std::vector<std::string>& groups) const;

  const std::vector<TSubstitutionPart>& Parts() const { return parts_; }
  // The substitution itself writes "http://host" or "https://host", the host ended by a written
  // "/", "?", "#" or the end: no text from the request can choose the host.
  bool WritesAbsoluteUrl() const { return writesAbsoluteUrl_; }

 private:
  void AddLiteral(std::string_view text);
  std::vector<TSubstitutionPart> parts_;
  bool writesAbsoluteUrl_ = false;
};

}  // namespace quorvel
