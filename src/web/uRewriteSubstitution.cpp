/*
 * Parses a rewrite rule's substitution once into a list of typed parts, then expands that list for
 * each request. The constructor scans left to right. It turns escapes and unrecognised reference
 * starts into literal text and merges neighbouring literals through AddLiteral. It also records
 * whether the first literal alone fixes an absolute URL's host. Expand walks the parts in order,
 * filling path text until the first '?' found in a literal and query text after it, so only
 * written characters can switch to the query.
 */
#include "web/uRewriteSubstitution.h"

#include "platform/Strings.h"
#include "web/uRewriteVariables.h"

namespace quorvel {

namespace {

// Longer numbers than this cannot name a capture; they are read as an index that does not exist.
constexpr size_t kMaxReferenceDigits = 9;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// More than nine digits gives size_t(-1), which no capture or group index reaches, so
// "%1234567890" stays as written and such a ${...} group expands to nothing; nine digits always
// fit in size_t.
size_t ParseNumber(std::string_view digits) {
  if (digits.size() > kMaxReferenceDigits) return static_cast<size_t>(-1);
  size_t number = 0;
  for (char c : digits) number = number * 10 + static_cast<size_t>(c - '0');
  return number;
}

constexpr std::string_view kAbsoluteSchemes[] = {"http://", "https://"};

bool StartsWithWrittenHost(const std::vector<TSubstitutionPart>& parts) {
  if (parts.empty() || parts.front().Kind != TSubstitutionPartKind::Literal) return false;
  const std::string_view text = parts.front().Text;
  for (const std::string_view scheme : kAbsoluteSchemes) {
    if (!StartsWithNoCase(text, scheme)) continue;
    const size_t hostEnd = text.find_first_of("/?#", scheme.size());
    if (hostEnd == std::string_view::npos) return parts.size() == 1 && text.size() > scheme.size();
    return hostEnd > scheme.size();
  }
  return false;
}

}  // namespace

void TRewriteSubstitution::AddLiteral(std::string_view text) {
  if (!parts_.empty() && parts_.back().Kind == TSubstitutionPartKind::Literal) {
    parts_.back().Text += text;
  } else {
    parts_.push_back({TSubstitutionPartKind::Literal, std::string(text), 0});
  }
}

TRewriteSubstitution::TRewriteSubstitution(std::string_view text) {
  size_t position = 0;
  while (position < text.size()) {
    const char c = text[position];
    const std::string_view rest = text.substr(position);
    // A backslash takes the next character literally; a backslash as the very last character has
    // nothing to escape and falls to the final branch as itself.
    if (c == '\\' && position + 1 < text.size()) {
      AddLiteral(text.substr(position + 1, 1));
      position += 2;
    } else if (c == '%' && rest.size() > 1 && rest[1] == '{') {
      // A "%{" without a valid name and closing brace yields only a literal "%"; the "{" is
      // handled by the next iteration.
      if (const auto reference = ScanVariableReference(text, position)) {
        parts_.push_back({TSubstitutionPartKind::Variable, std::string(reference->Name), 0});
        position = reference->End;
      } else {
        AddLiteral("%");
        ++position;
      }
    } else if (c == '%' && rest.size() > 1 && IsDigit(rest[1])) {
      // Takes every following digit, so "%12" is capture 12; Text keeps "%12" so Expand can write
      // it back when that capture does not exist.
      size_t end = 1;
      while (end < rest.size() && IsDigit(rest[end])) ++end;
      parts_.push_back({TSubstitutionPartKind::ConditionCapture, std::string(rest.substr(0, end)),
                        ParseNumber(rest.substr(1, end - 1))});
      position += end;
    } else if (c == '$' && rest.size() > 1 && (rest[1] == '&' || IsDigit(rest[1]))) {
      // Only one digit is read: "$12" is group 1 followed by a literal "2", and "$&" is group 0.
      const size_t number = rest[1] == '&' ? 0 : static_cast<size_t>(rest[1] - '0');
      parts_.push_back({TSubstitutionPartKind::RuleGroup, std::string(rest.substr(0, 2)), number});
      position += 2;
    } else if (c == '$' && rest.size() > 2 && rest[1] == '{' && IsDigit(rest[2])) {
      size_t end = 2;
      while (end < rest.size() && IsDigit(rest[end])) ++end;
      // Without a '}' right after the digits, "${12" is no reference: only the "$" becomes literal
      // and scanning resumes at "{".
      if (end < rest.size() && rest[end] == '}') {
        parts_.push_back({TSubstitutionPartKind::RuleGroup, std::string(rest.substr(0, end + 1)),
                          ParseNumber(rest.substr(2, end - 2))});
        position += end + 1;
      } else {
        AddLiteral("$");
        ++position;
      }
    } else {
      AddLiteral(rest.substr(0, 1));
      ++position;
    }
  }
  writesAbsoluteUrl_ = StartsWithWrittenHost(parts_);
}

TSubstitutionOutput TRewriteSubstitution::Expand(const TRewriteVariables& variables,
                                                 const std::vector<std::string>& conditionCaptures,
                                                 const std::vector<std::string>& groups) const {
  TSubstitutionOutput output;
  // Once a written '?' has been seen, every later piece goes to Query; before it, to Path.
  auto append = [&output](std::string_view text) { (output.HasQuery ? output.Query : output.Path) += text; };
  for (const TSubstitutionPart& part : parts_) {
    switch (part.Kind) {
      case TSubstitutionPartKind::Literal: {
        std::string_view text = part.Text;
        // Only the first '?' in a literal switches to the query; later '?' characters, and any
        // inside text brought in by other parts, are copied unchanged.
        const size_t question = output.HasQuery ? std::string_view::npos : text.find('?');
        if (question == std::string_view::npos) {
          append(text);
        } else {
          output.Path += text.substr(0, question);
          output.HasQuery = true;
          output.Query += text.substr(question + 1);
        }
        break;
      }
      case TSubstitutionPartKind::Variable: {
        const auto value = variables.Find(part.Text);
        // An unknown name is written back as "%{NAME}".
        append(value ? *value : "%{" + part.Text + "}");
        break;
      }
      case TSubstitutionPartKind::ConditionCapture:
        if (part.Number >= 1 && part.Number <= conditionCaptures.size()) {
          append(conditionCaptures[part.Number - 1]);
        } else {
          append(part.Text);
        }
        break;
      case TSubstitutionPartKind::RuleGroup:
        // A group number beyond the match, which is every group when groups is empty, contributes
        // nothing, unlike a missing condition capture, which stays as written.
        if (part.Number < groups.size()) append(groups[part.Number]);
        break;
    }
  }
  return output;
}

}  // namespace quorvel
