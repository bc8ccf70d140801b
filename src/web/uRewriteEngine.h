#pragma once
// Rewrites the path and query of a request before the dispatcher maps it to a file, with the
// RewriteBase / RewriteCond / RewriteRule directives of a rules file (syntax: uRewriteRules.h,
// substitutions: uRewriteSubstitution.h, server variables: uRewriteVariables.h).
//
// How the dispatcher uses it:
//   engine.LoadRules(expandedFileName);          // at service start; messages go to the log
//   engine.Reload();                             // before a request, with ReloadOnEveryRequest
//   if (engine.HasRules()) {
//     TRewriteRequestFacts facts{...};           // Document, QueryParams, headers, peer, root, port
//     const std::string uri = RewriteRequestUri(Document, QueryParams);
//     SetRewriteUrlHeaders(request.RawHeaders, uri);
//     TRewriteResult r = engine.Rewrite(Document, QueryParams, BuildRewriteVariables(facts),
//                                       TRewriteFileLookup{root, &mapper});
//     if (!r.Error.empty()) log 2: "%s RewriteEngine Exception [%s] [%s]: %s" (IP, Document, QueryParams, r.Error)
//     Document = r.Document; QueryParams = r.QueryParams;
//     if (r.Redirect) answer r.RedirectStatus with Location r.RedirectLocation()
//   }
//
// Rules are applied once, in file order; a rule with L stops. Per rule:
//  1. A path that begins with the rule's base (ASCII case ignored) is matched without it.
//  2. The conditions must hold: consecutive conditions joined by OR form one chain that holds when
//     one of its members does (members after the first true one are not evaluated); each chain,
//     and each plain condition, must hold. Regex conditions that match append their groups to the
//     condition captures (%1, %2, ... across all conditions of the rule, in order).
//  3. The pattern (or, with "!", its absence) must match; the substitution then gives the new path,
//     and its written "?" the new query: without QSA, or when the request has no query, the new
//     query replaces the old (so a substitution without "?" removes it); with QSA a non-empty new
//     query is appended after "&". A relative result is put back under the base. R asks for a
//     redirect (301 unless R=3xx says otherwise); a later rule that applies without R cancels it.
//  4. A substitution that writes a scheme and host itself ("https://example.com/new/$1") leaves
//     the site: the request is redirected there (R's status, 301 without R) and no later rule runs.
//     Any other redirect goes to a path of this site (SiteLocalPath: "//host" cannot arise).
//
// Reloading builds a new rule set and publishes it at once; a request works on the set it started
// with, so a reload never makes a request skip the rules or see half a file.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/uRewriteRules.h"
#include "web/uRewriteVariables.h"

namespace quorvel {

class TPathMapper;

// Where the conditions -d, -f and -s find a file: a path below Root that does not exist as written
// is mapped the way the dispatcher maps URLs (uPathMapping.h), so a rule sees the file the request
// would get. Other paths are taken as written.
struct TRewriteFileLookup {
  std::string Root;  // absolute, no final "/"
  const TPathMapper* Mapper = nullptr;
};

struct TRewriteResult {
  std::string Document;     // always begins with "/"
  std::string QueryParams;
  bool Redirect = false;
  int RedirectStatus = 0;   // set with Redirect
  // Set with Redirect when a substitution wrote a scheme and host: where the redirect goes
  // (without its query). Document stays as it was before that rule.
  std::string AbsoluteUrl;
  // Not empty when a rule failed (a pattern that does not compile, a match limit, a result that is
  // too long): Document and QueryParams are then as they stood before that rule.
  std::string Error;

  // The Location of the redirect: AbsoluteUrl with its path percent-encoded, else Document as a
  // path of this site (SiteLocalPath); plus "?" and the query when there is one.
  std::string RedirectLocation() const;
};

struct TRewriteLoadReport {
  bool FileFound = false;
  bool Reread = false;  // false when Reload found the file unchanged and kept the rules
  size_t RuleCount = 0;
  std::vector<std::string> Messages;  // lines left out, patterns that do not compile, read errors
};

class TRewriteEngine {
 public:
  // Longest path plus query a substitution may produce.
  static constexpr size_t kMaxRewrittenLength = 64 * 1024;
  // A rules file changed this recently may change again within the file system's clock
  // resolution without a new time stamp, so Reload reads it again rather than trust its stat.
  static constexpr std::chrono::milliseconds kDefaultUnsettledSpan{2000};

  explicit TRewriteEngine(std::chrono::milliseconds unsettledSpan = kDefaultUnsettledSpan)
      : unsettledSpan_(unsettledSpan) {}

  // Replaces the rules with the file's (a missing file gives no rules). A file that exists but
  // cannot be read keeps the rules in force and says why.
  TRewriteLoadReport LoadRules(const std::string& fileName);
  // The file last given to LoadRules again; when it has not changed, the rules are kept as they are.
  TRewriteLoadReport Reload();
  TRewriteLoadReport LoadRulesFromText(std::string_view text, std::string_view sourceName = "rules");

  size_t RuleCount() const;
  bool HasRules() const { return RuleCount() > 0; }

  TRewriteResult Rewrite(std::string_view document, std::string_view queryParams, const TRewriteVariables& variables,
                         const TRewriteFileLookup& files = {}) const;

 private:
  struct TFileSignature {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    timespec Modified{};
    timespec Changed{};
    bool operator==(const TFileSignature& other) const;
  };

  TRewriteLoadReport Load(const std::string& fileName, bool keepWhenUnchanged);
  void Publish(TRewriteRuleList rules);
  std::shared_ptr<const TRewriteRuleList> Snapshot() const;

  const std::chrono::milliseconds unsettledSpan_;
  mutable std::mutex rulesMutex_;  // guards rules_ only, held for a pointer copy
  std::shared_ptr<const TRewriteRuleList> rules_;

  std::mutex loadMutex_;  // one load at a time; guards what follows
  std::string fileName_;
  std::optional<TFileSignature> loadedSignature_;
};

}  // namespace quorvel
