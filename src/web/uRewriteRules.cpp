/*
 * Parses rules text into rules, each with the conditions written before it. ParseRewriteRules
 * splits the text into lines and feeds each one to TRulesReader. The reader classifies a line by
 * its directive prefix, reads its fields with case-insensitive line patterns, and keeps an open
 * rule that collects conditions until a RewriteRule line closes it. Every problem becomes a
 * message naming the source and line. An unreadable condition or rule line drops that rule, while
 * a pattern that does not compile is kept with its RegexError. Finish reports trailing conditions
 * and hands back the result.
 */
#include "web/uRewriteRules.h"

#include <cctype>
#include <initializer_list>
#include <optional>

#include "platform/Format.h"
#include "platform/Strings.h"

namespace quorvel {

namespace {

constexpr std::string_view kRewriteBase = "RewriteBase";
constexpr std::string_view kRewriteCond = "RewriteCond";
constexpr std::string_view kRewriteRule = "RewriteRule";

// Fields are runs of anything but white space, so a tab separates like a blank, and an empty field
// cannot be read into a line with one field missing.
const TRewriteRegex& BaseLine() {
  static const TRewriteRegex regex(R"(^\s*RewriteBase\s+(.*)$)", true);
  return regex;
}
const TRewriteRegex& CondLine() {
  // Group 4 is the text inside the brackets and is "" when there are none. Example: "RewriteCond
  // %{HTTPS} !=on [NC]" gives groups "%{HTTPS}", "!=on" and "NC".
  static const TRewriteRegex regex(R"(^\s*RewriteCond\s+(\S+)\s+(\S+)\s*(\[(.*?)\])?$)", true);
  return regex;
}
const TRewriteRegex& RuleLine() {
  static const TRewriteRegex regex(R"(^\s*RewriteRule\s+(\S+)\s+(\S+)\s*(\[(.*?)\])?$)", true);
  return regex;
}

struct TFlag {
  std::string Name;
  std::string Value;  // after "=", if any
  std::string Text;   // as written
};

// Items are split on commas, and empty items are skipped, so "L,,QSA" gives two flags. "R = 302"
// gives Name "R", Value "302"; Text keeps the item as written for messages.
std::vector<TFlag> SplitFlags(std::string_view text) {
  std::vector<TFlag> flags;
  for (const std::string& item : SplitString(text, ',')) {
    std::string written = Trim(item);
    if (written.empty()) continue;
    const size_t equals = written.find('=');
    TFlag flag;
    flag.Name = Trim(written.substr(0, equals));
    if (equals != std::string::npos) flag.Value = Trim(written.substr(equals + 1));
    flag.Text = std::move(written);
    flags.push_back(std::move(flag));
  }
  return flags;
}

bool IsOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view candidate : names) {
    if (SameText(name, candidate)) return true;
  }
  return false;
}

// A plain R (empty value) means 301. Any three-character value "3dd" is taken as is: "307" gives
// 307, while "200" or "abc" give nullopt.
std::optional<int> RedirectStatusOf(std::string_view value) {
  if (value.empty() || SameText(value, "permanent")) return 301;
  if (SameText(value, "temp")) return 302;
  if (SameText(value, "seeother")) return 303;
  if (value.size() == 3 && value[0] == '3' && std::isdigit(static_cast<unsigned char>(value[1])) &&
      std::isdigit(static_cast<unsigned char>(value[2]))) {
    return std::stoi(std::string(value));
  }
  return std::nullopt;
}

class TRulesReader {
 public:
  explicit TRulesReader(std::string_view sourceName) : sourceName_(sourceName) {}

  // The line count rises before blank and comment lines are skipped, so message numbers match the
  // file. The trimmed line stays in line_ for Report.
  void ReadLine(std::string_view rawLine) {
    ++lineNumber_;
    line_ = Trim(rawLine);
    if (line_.empty() || line_.front() == '#') return;
    if (StartsWithNoCase(line_, kRewriteBase)) {
      ReadBase();
    } else if (StartsWithNoCase(line_, kRewriteCond)) {
      ReadCondition();
    } else if (StartsWithNoCase(line_, kRewriteRule)) {
      ReadRule();
    } else if (StartsWithNoCase(line_, "Rewrite") && !StartsWithNoCase(line_, "RewriteEngine")) {
      Report("directive not supported, line ignored");
    }
  }

  TRewriteParseResult Finish() {
    if (open_) {
      // The message points at the first orphaned condition's line, and line_ is cleared so that no
      // text is appended.
      lineNumber_ = open_->LineNumber;
      line_.clear();
      Report("conditions without a RewriteRule after them are ignored");
      open_.reset();
    }
    return std::move(result_);
  }

 private:
  void Report(std::string_view what) {
    std::string message = Format("%s line %s: %s", {sourceName_, std::to_string(lineNumber_), what});
    if (!line_.empty()) message += ": " + line_;
    result_.Messages.push_back(std::move(message));
  }

  TRewriteRule& OpenRule() {
    if (!open_) {
      open_.emplace();
      // The base is copied when the first condition arrives, so a RewriteBase placed between a
      // rule's conditions and its RewriteRule line does not apply to that rule.
      open_->Base = base_;
      open_->LineNumber = lineNumber_;
      openBroken_ = false;
    }
    return *open_;
  }

  void ReadBase() {
    std::string base;
    // A bare "RewriteBase" does not match (it needs white space after it) and so resets to "/";
    // "/shop" becomes "/shop/".
    if (const auto match = BaseLine().Search(line_)) base = Trim(match->Groups[1]);
    if (base.empty()) base = "/";
    if (base.back() != '/') base += '/';
    base_ = std::move(base);
  }

  void ReadCondition() {
    TRewriteRule& rule = OpenRule();
    const auto match = CondLine().Search(line_);
    if (!match) {
      Report("condition cannot be read; its rule is left out");
      // Later conditions are still collected into the open rule; ReadRule then discards all of
      // them.
      openBroken_ = true;
      return;
    }
    TRewriteCond condition;
    condition.LineNumber = lineNumber_;
    condition.TestString = match->Groups[1];
    std::string pattern = match->Groups[2];
    // "!" is removed before the kind is chosen, so "!-f" negates a file test and "!=x" negates an
    // equality.
    if (!pattern.empty() && pattern.front() == '!') {
      condition.Negate = true;
      pattern.erase(0, 1);
    }
    if (!pattern.empty() && (pattern.front() == '=' || pattern.front() == '>' || pattern.front() == '<')) {
      condition.Kind = pattern.front() == '=' ? TRewriteCondKind::Equal
                       : pattern.front() == '>' ? TRewriteCondKind::Greater
                                                : TRewriteCondKind::Less;
      // Only the operator character is removed; "=" alone compares with an empty text.
      pattern.erase(0, 1);
    } else if (pattern == "-d") {
      condition.Kind = TRewriteCondKind::IsFolder;
    } else if (pattern == "-f") {
      condition.Kind = TRewriteCondKind::IsFile;
    } else if (pattern == "-s") {
      condition.Kind = TRewriteCondKind::IsNonEmptyFile;
    } else if (pattern.size() == 2 && pattern[0] == '-' && std::isalpha(static_cast<unsigned char>(pattern[1]))) {
      Report("file test " + pattern + " is not supported and is read as a regular expression");
    }
    condition.Pattern = std::move(pattern);
    for (const TFlag& flag : SplitFlags(match->Groups[4])) {
      if (IsOneOf(flag.Name, {"NC", "nocase"})) {
        condition.Flags |= kCondNoCase;
      } else if (IsOneOf(flag.Name, {"OR", "ornext"})) {
        condition.Flags |= kCondOr;
      } else {
        Report("condition flag [" + flag.Text + "] is not supported and is ignored");
      }
    }
    if (condition.Kind == TRewriteCondKind::Regex) {
      // A pattern that does not compile does not drop the rule; the condition keeps a null Regex
      // and the reason.
      try {
        condition.Regex = std::make_shared<const TRewriteRegex>(condition.Pattern, condition.Has(kCondNoCase));
      } catch (const ERewriteRegexCompile& error) {
        condition.RegexError = error.what();
        Report(error.what());
      }
    }
    rule.Conditions.push_back(std::move(condition));
  }

  void ReadRule() {
    // When no conditions came first, OpenRule creates an empty rule carrying the current base. The
    // broken flag is read before the reset because it belongs to this rule.
    TRewriteRule rule = std::move(OpenRule());
    const bool broken = openBroken_;
    open_.reset();
    const auto match = RuleLine().Search(line_);
    if (!match) {
      // The open rule was already reset, so the conditions collected for this line are dropped
      // with it.
      Report("rule cannot be read and is left out");
      return;
    }
    if (broken) {
      Report("rule left out because one of its conditions cannot be read");
      return;
    }
    rule.LineNumber = lineNumber_;
    rule.Pattern = match->Groups[1];
    if (!rule.Pattern.empty() && rule.Pattern.front() == '!') {
      rule.Negate = true;
      rule.Pattern.erase(0, 1);
    }
    rule.Substitution = match->Groups[2];
    rule.Template = TRewriteSubstitution(rule.Substitution);
    for (const TFlag& flag : SplitFlags(match->Groups[4])) {
      if (IsOneOf(flag.Name, {"L", "last", "END"})) {
        rule.Flags |= kRuleLast;
      } else if (IsOneOf(flag.Name, {"NC", "nocase"})) {
        rule.Flags |= kRuleNoCase;
      } else if (IsOneOf(flag.Name, {"QSA", "qsappend"})) {
        rule.Flags |= kRuleQsa;
      } else if (IsOneOf(flag.Name, {"R", "redirect"})) {
        rule.Flags |= kRuleRedirect;
        if (const auto status = RedirectStatusOf(flag.Value)) {
          rule.RedirectStatus = *status;
        } else {
          // RedirectStatus keeps its default of 301 when the value is rejected.
          Report("redirect status [" + flag.Text + "] is not a 3xx status; 301 is used");
        }
      } else if (!IsOneOf(flag.Name, {"PT", "passthrough"})) {
        Report("rule flag [" + flag.Text + "] is not supported and is ignored");
      }
    }
    try {
      // Rules with a broken regex are still added with RegexError set, unlike rules whose line
      // could not be read.
      rule.Regex = std::make_shared<const TRewriteRegex>(rule.Pattern, rule.Has(kRuleNoCase));
    } catch (const ERewriteRegexCompile& error) {
      rule.RegexError = error.what();
      Report(error.what());
    }
    result_.Rules.push_back(std::move(rule));
  }

  std::string sourceName_;
  size_t lineNumber_ = 0;
  std::string line_;
  std::string base_ = "/";
  std::optional<TRewriteRule> open_;  // a rule whose conditions are being read
  bool openBroken_ = false;
  TRewriteParseResult result_;
};

}  // namespace

TRewriteParseResult ParseRewriteRules(std::string_view text, std::string_view sourceName) {
  TRulesReader reader(sourceName);
  size_t start = 0;
  // The "<=" reads the segment after the last newline too: "a\nb" gives "a" and "b", "a\n" gives
  // "a" and an empty line, and empty text gives one empty line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Strips the carriage return of CRLF line ends, so a line's last field does not end with "\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    reader.ReadLine(line);
    start = end + 1;
  }
  return reader.Finish();
}

}  // namespace quorvel
