/*
 * Applies the published rewrite rules to a request's path and query, and loads or reloads those
 * rules from a file. Rewrite takes one snapshot of the list. For each rule it checks the
 * conditions, matches the regex against the path below the rule's base and expands the template,
 * stopping at a last rule, an absolute URL or an error. Loads are serialized by loadMutex_ and
 * swap in a new shared list under rulesMutex_. A saved file signature lets Reload skip an
 * unchanged file.
 */
#include "web/uRewriteEngine.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <stdexcept>

#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/RegularFile.h"
#include "platform/Strings.h"
#include "platform/TextEncoding.h"
#include "web/uPathMapping.h"
#include "web/uURLCoding.h"

namespace quorvel {

namespace {

bool StatValue(const std::string& path, struct stat& info) {
  // c_str would cut a path at an embedded NUL and name another file, so such a path counts as
  // missing.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  return ::stat(path.c_str(), &info) == 0;
}

bool StatFile(const std::string& path, const TRewriteFileLookup& files, struct stat& info) {
  if (StatValue(path, info)) return true;
  // The fallback maps the part after Root by letter case. It applies only to absolute paths inside
  // Root, and a mapping that returns the path unchanged counts as missing.
  if (files.Mapper == nullptr || files.Root.empty() || path.find('\0') != std::string::npos) return false;
  const std::string normal = platform::MakeAbsolute(path);
  if (!IsPathInside(normal, files.Root)) return false;
  const std::optional<std::string> mapped =
      files.Mapper->Map(files.Root, std::string_view(normal).substr(files.Root.size()));
  return mapped && *mapped != normal && StatValue(*mapped, info);
}

bool FileTestHolds(TRewriteCondKind kind, const std::string& value, const TRewriteFileLookup& files) {
  struct stat info {};
  // A path that cannot be stat'ed fails every file test, so a negated test on it holds.
  if (!StatFile(value, files, info)) return false;
  switch (kind) {
    case TRewriteCondKind::IsFolder:
      return S_ISDIR(info.st_mode);
    case TRewriteCondKind::IsFile:
      // Anything that is not a folder counts as a file here.
      return !S_ISDIR(info.st_mode);
    case TRewriteCondKind::IsNonEmptyFile:
      return !S_ISDIR(info.st_mode) && info.st_size > 0;
    default:
      return false;
  }
}

bool EvaluateCondition(const TRewriteCond& condition, const TRewriteVariables& variables,
                       const TRewriteFileLookup& files, std::vector<std::string>& captures) {
  const std::string value = ExpandRewriteVariables(condition.TestString, variables);
  bool holds = false;
  switch (condition.Kind) {
    case TRewriteCondKind::Regex:
      // A rule whose regex failed to compile throws only when it is reached; Rewrite turns that
      // into result.Error.
      if (!condition.Regex) throw ERewriteRegexCompile(condition.RegexError);
      if (auto match = condition.Regex->Search(value)) {
        // Group 0, the whole match, is skipped. For example, a condition with two groups followed
        // by one with one group gives captures 0–1 and then 2.
        captures.insert(captures.end(), std::make_move_iterator(match->Groups.begin() + 1),
                        std::make_move_iterator(match->Groups.end()));
        holds = true;
      }
      break;
    case TRewriteCondKind::Equal:
      holds = value == condition.Pattern;
      break;
    case TRewriteCondKind::Greater:
      // Greater and Less compare bytes, so "10" is less than "9".
      holds = value > condition.Pattern;
      break;
    case TRewriteCondKind::Less:
      holds = value < condition.Pattern;
      break;
    case TRewriteCondKind::IsFolder:
    case TRewriteCondKind::IsFile:
    case TRewriteCondKind::IsNonEmptyFile:
      holds = FileTestHolds(condition.Kind, value, files);
      break;
  }
  return holds != condition.Negate;
}

// Every OR chain, and every plain condition (a chain of one), must hold on its own.
bool ConditionsHold(const TRewriteCondList& conditions, const TRewriteVariables& variables,
                    const TRewriteFileLookup& files, std::vector<std::string>& captures) {
  // first..last is one chain, and an OR flag joins a condition to the next. Flags OR, OR, none,
  // none give the chains 0–2 and 3. An empty list holds.
  size_t first = 0;
  while (first < conditions.size()) {
    size_t last = first;
    while (last + 1 < conditions.size() && conditions[last].Has(kCondOr)) ++last;
    bool chainHolds = false;
    // A chain stops at its first member that holds, so later members neither run nor add captures,
    // which shifts the numbers of captures that follow.
    for (size_t index = first; index <= last && !chainHolds; ++index) {
      chainHolds = EvaluateCondition(conditions[index], variables, files, captures);
    }
    if (!chainHolds) return false;
    first = last + 1;
  }
  return true;
}

struct TRuleOutcome {
  bool Applied = false;
  bool Stop = false;
  bool LeavesSite = false;  // the path is an absolute URL the rules file wrote
};

TRuleOutcome ApplyRule(const TRewriteRule& rule, std::string& path, std::string& query,
                       const TRewriteVariables& variables, const TRewriteFileLookup& files) {
  // Base is matched ignoring letter case and cut off. Base "/app/" with path "/APP/x" gives the
  // subject "x"; a path outside the base is matched whole.
  const bool baseMatched = StartsWithNoCase(path, rule.Base);
  const std::string subject = baseMatched ? path.substr(rule.Base.size()) : path;

  std::vector<std::string> captures;
  // Conditions run before the rule's regex, so their file tests run even for paths the regex
  // rejects.
  if (!ConditionsHold(rule.Conditions, variables, files, captures)) return {};

  if (!rule.Regex) throw ERewriteRegexCompile(rule.RegexError);
  std::optional<TRegexMatch> match = rule.Regex->Search(subject);
  // With Negate, a rule applies only when the regex does not match, and the template then gets no
  // groups.
  if (match.has_value() == rule.Negate) return {};

  TSubstitutionOutput output =
      rule.Template.Expand(variables, captures, match ? match->Groups : std::vector<std::string>{});
  // The cap counts only the expansion's path and query, before the base is put back and before QSA
  // appends the old query.
  if (output.Path.size() + output.Query.size() > TRewriteEngine::kMaxRewrittenLength) {
    throw std::length_error(Format("the rewritten URL is longer than %s bytes",
                                   {std::to_string(TRewriteEngine::kMaxRewrittenLength)}));
  }
  const bool leavesSite = rule.Template.WritesAbsoluteUrl();
  // Base "/app/" and output "y" give "/app/y". An output starting with "/", or an absolute URL,
  // stays as written.
  if (!leavesSite && baseMatched && (output.Path.empty() || output.Path.front() != '/'))
    output.Path.insert(0, rule.Base);
  path = std::move(output.Path);
  // Without QSA, or with an empty old query, the template's query replaces the old one even when
  // it is empty. With QSA, old "a=1" and new "b=2" give "a=1&b=2".
  if (!rule.Has(kRuleQsa) || query.empty()) {
    query = std::move(output.Query);
  } else if (!output.Query.empty()) {
    query += '&';
    query += output.Query;
  }
  // An absolute URL is no path for later rules to match.
  return {true, leavesSite || rule.Has(kRuleLast), leavesSite};
}

std::chrono::system_clock::time_point TimePointOf(const timespec& time) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
}

}  // namespace

std::string TRewriteResult::RedirectLocation() const {
  std::string location;
  if (!AbsoluteUrl.empty()) {
    // Scheme and host as the rules file wrote them; what follows may hold text of the request.
    const size_t hostEnd = AbsoluteUrl.find_first_of("/?#", AbsoluteUrl.find("://") + 3);
    // Only the part after the host is percent-encoded. With nothing after the host, the whole URL
    // is kept as written.
    location = AbsoluteUrl.substr(0, hostEnd);
    if (hostEnd != std::string::npos) location += PercentEncodePath(std::string_view(AbsoluteUrl).substr(hostEnd));
  } else {
    location = SiteLocalPath(Document);
  }
  // QueryParams is appended as it stands.
  if (!QueryParams.empty()) location.append("?").append(QueryParams);
  return location;
}

bool TRewriteEngine::TFileSignature::operator==(const TFileSignature& other) const {
  // All five must match. The change time moves even when the modification time is set back.
  return Device == other.Device && Inode == other.Inode && Size == other.Size && platform::SameFileTime(Modified, other.Modified) &&
         platform::SameFileTime(Changed, other.Changed);
}

TRewriteLoadReport TRewriteEngine::LoadRules(const std::string& fileName) {
  return Load(fileName, false);
}

TRewriteLoadReport TRewriteEngine::Reload() {
  std::string fileName;
  {
    std::lock_guard lock(loadMutex_);
    fileName = fileName_;
  }
  // With no file name, because nothing was loaded or LoadRulesFromText cleared it, Reload reports
  // an empty result.
  if (fileName.empty()) return {};
  return Load(fileName, true);
}

TRewriteLoadReport TRewriteEngine::Load(const std::string& fileName, bool keepWhenUnchanged) {
  std::lock_guard lock(loadMutex_);
  TRewriteLoadReport report;

  std::optional<TFileSignature> signature;
  struct stat info {};
  if (StatValue(fileName, info)) {
    signature = TFileSignature{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
  }
  // Only Reload keeps the rules, and only for the same file name with a saved signature that
  // matches the file now; LoadRules always rereads.
  if (keepWhenUnchanged && fileName == fileName_ && signature && loadedSignature_ && *signature == *loadedSignature_) {
    report.FileFound = true;
    report.RuleCount = RuleCount();
    return report;
  }
  fileName_ = fileName;
  // The signature is dropped first, so a failed load is reread next time.
  loadedSignature_.reset();
  report.Reread = true;

  std::optional<std::string> text;
  try {
    text = platform::ReadTextFile(fileName);
  } catch (const std::exception& error) {
    report.FileFound = true;
    report.Messages.push_back(Format("%s: the rules in force are kept: %s", {fileName, error.what()}));
    report.RuleCount = RuleCount();
    return report;
  }
  // No text publishes an empty list, dropping every rule, and FileFound stays false.
  if (!text) {
    Publish({});
    return report;
  }
  report.FileFound = true;
  TRewriteParseResult parsed = ParseRewriteRules(*text, fileName);
  report.Messages = std::move(parsed.Messages);
  report.RuleCount = parsed.Rules.size();
  Publish(std::move(parsed.Rules));

  // A file modified or changed within unsettledSpan_ of now gets no saved signature, so a write
  // that lands with the same times is still reread.
  const auto settledBefore = std::chrono::system_clock::now() - unsettledSpan_;
  if (signature && TimePointOf(signature->Modified) < settledBefore && TimePointOf(signature->Changed) < settledBefore) {
    loadedSignature_ = signature;
  }
  return report;
}

TRewriteLoadReport TRewriteEngine::LoadRulesFromText(std::string_view text, std::string_view sourceName) {
  std::lock_guard lock(loadMutex_);
  fileName_.clear();
  loadedSignature_.reset();
  TRewriteParseResult parsed = ParseRewriteRules(text, sourceName);
  TRewriteLoadReport report;
  report.FileFound = true;
  report.Reread = true;
  report.Messages = std::move(parsed.Messages);
  report.RuleCount = parsed.Rules.size();
  Publish(std::move(parsed.Rules));
  return report;
}

void TRewriteEngine::Publish(TRewriteRuleList rules) {
  // The list is built outside rulesMutex_, which only guards the pointer swap. Rewrites holding
  // the old snapshot keep it alive.
  auto published = std::make_shared<const TRewriteRuleList>(std::move(rules));
  std::lock_guard lock(rulesMutex_);
  rules_ = std::move(published);
}

std::shared_ptr<const TRewriteRuleList> TRewriteEngine::Snapshot() const {
  std::lock_guard lock(rulesMutex_);
  return rules_;
}

size_t TRewriteEngine::RuleCount() const {
  const auto rules = Snapshot();
  return rules ? rules->size() : 0;
}

TRewriteResult TRewriteEngine::Rewrite(std::string_view document, std::string_view queryParams,
                                       const TRewriteVariables& variables, const TRewriteFileLookup& files) const {
  TRewriteResult result;
  result.Document = document;
  result.QueryParams = queryParams;
  // One snapshot per call, so a Publish during the walk does not change the rules it walks.
  if (const auto rules = Snapshot()) {
    for (const TRewriteRule& rule : *rules) {
      // Each rule works on copies, so a rule that throws leaves the result as the previous rule
      // left it.
      std::string path = result.Document;
      std::string query = result.QueryParams;
      TRuleOutcome outcome;
      try {
        outcome = ApplyRule(rule, path, query, variables, files);
      } catch (const std::exception& error) {
        result.Error = Format("rule at line %s: %s", {std::to_string(rule.LineNumber), error.what()});
        break;
      }
      // An absolute URL always redirects with the rule's status, even without the redirect flag,
      // and the Document is left unchanged.
      if (outcome.LeavesSite) {
        result.AbsoluteUrl = std::move(path);
        result.QueryParams = std::move(query);
        result.Redirect = true;
        result.RedirectStatus = rule.RedirectStatus;
      } else if (outcome.Applied) {
        result.Document = std::move(path);
        result.QueryParams = std::move(query);
        // Redirect is set afresh by each applied rule, so a later rule without the redirect flag
        // cancels an earlier redirect.
        result.Redirect = rule.Has(kRuleRedirect);
        result.RedirectStatus = result.Redirect ? rule.RedirectStatus : 0;
      }
      // A rule that did not apply never stops the walk.
      if (outcome.Stop) break;
    }
  }
  // An empty Document becomes "/", and "x" becomes "/x".
  if (result.Document.empty() || result.Document.front() != '/') result.Document.insert(0, "/");
  return result;
}

}  // namespace quorvel
