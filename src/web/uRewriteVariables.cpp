/*
 * Builds and serves the per-request variables that rewrite rules read as %{NAME}.
 * BuildRewriteVariables fills a TRewriteVariables from the dispatcher's TRewriteRequestFacts, most
 * values at once and REMOTE_HOST lazily, so the reverse lookup runs only when a rule reads it.
 * Find looks names up ignoring case, computes a lazy entry at its first use, and falls back to the
 * provider for names never set. ScanVariableReference is the %{NAME} parser shared by
 * ExpandRewriteVariables and the substitution parser.
 */
#include "web/uRewriteVariables.h"

#include <ctime>

#include "platform/Paths.h"
#include "web/uHTTPHeaderList.h"
#include "web/uPathMapping.h"
#include "web/uRemoteHostName.h"

namespace quorvel {

// The same names BuildRewriteVariables sets, in the same order.
const std::vector<std::string_view> kRewriteVariableNames = {
    "HTTP_USER_AGENT", "HTTP_REFERER",    "HTTP_HOST",       "HTTP_ACCEPT",     "REMOTE_ADDR",  "REMOTE_HOST",
    "REQUEST_METHOD",  "SCRIPT_FILENAME", "REQUEST_FILENAME", "QUERY_STRING",   "DOCUMENT_ROOT", "SERVER_ADMIN",
    "SERVER_NAME",     "SERVER_ADDR",     "SERVER_PORT",     "SERVER_PROTOCOL", "SERVER_SOFTWARE", "TIME_YEAR",
    "TIME_MON",        "TIME_DAY",        "TIME_HOUR",       "TIME_MIN",        "TIME_SEC",     "TIME_WDAY",
    "REQUEST_URI"};

namespace {

// The characters a %{NAME} name may contain; any other character ends the name, and only a '}' at
// that point closes the reference.
bool IsVariableNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

std::string HeaderValue(const THTTPHeaderList* headers, std::string_view name) {
  return headers ? headers->Value(name) : std::string();
}

// Three sources in order: an explicit RequestFilename, the mapper's result below the absolute
// root, then a plain join. A Document ending in '/' or '\' keeps a trailing '/' after mapping, so
// "/docs/" still reads as a folder.
std::string RequestFilenameOf(const TRewriteRequestFacts& facts) {
  if (!facts.RequestFilename.empty()) return facts.RequestFilename;
  // A path that leaves the root maps to nothing; it is then shown as written.
  if (facts.Mapper != nullptr && !facts.DocumentRoot.empty()) {
    const std::string root = platform::ExcludeTrailingDelimiter(platform::MakeAbsolute(facts.DocumentRoot));
    if (std::optional<std::string> mapped = facts.Mapper->Map(root, facts.Document)) {
      const bool folderForm = facts.Document.ends_with('/') || facts.Document.ends_with('\\');
      if (folderForm && !mapped->ends_with('/')) *mapped += '/';
      return *mapped;
    }
  }
  // Fallback, also taken when the mapper returns nothing: a '/' is inserted only when Document
  // does not start with one, so root "/srv" with "x" or with "/x" is joined as "/srv/x" before
  // MakeAbsolute.
  std::string joined = facts.DocumentRoot;
  if (facts.Document.empty() || facts.Document.front() != '/') joined += '/';
  joined += facts.Document;
  return platform::MakeAbsolute(joined);
}

}  // namespace

void TRewriteVariables::Set(std::string_view name, std::string value) {
  // Replaces any earlier entry whose name matches ignoring case, lazy or not.
  entries_[std::string(name)] = TEntry{std::move(value), nullptr};
}

void TRewriteVariables::SetLazy(std::string_view name, TLazyValue compute) {
  entries_[std::string(name)] = TEntry{std::nullopt, std::move(compute)};
}

std::optional<std::string> TRewriteVariables::Find(std::string_view name) const {
  const auto found = entries_.find(name);
  // Names not in the map go to the provider when one is set; without one they are unknown.
  if (found == entries_.end()) return provider_ ? provider_(name) : std::nullopt;
  TEntry& entry = found->second;
  // The first read of a lazy entry runs Compute once and keeps the result (entries_ is mutable so
  // a const Find can cache it); Compute is then dropped so it never runs again. An entry with
  // neither value nor function reads as "".
  if (!entry.Value) {
    entry.Value = entry.Compute ? entry.Compute() : std::string();
    entry.Compute = nullptr;
  }
  return entry.Value;
}

TRewriteVariables BuildRewriteVariables(const TRewriteRequestFacts& facts) {
  TRewriteVariables variables;
  variables.Set("HTTP_USER_AGENT", HeaderValue(facts.Headers, "User-Agent"));
  variables.Set("HTTP_REFERER", HeaderValue(facts.Headers, "Referer"));
  variables.Set("HTTP_HOST", HeaderValue(facts.Headers, "Host"));
  variables.Set("HTTP_ACCEPT", HeaderValue(facts.Headers, "Accept"));
  variables.Set("REMOTE_ADDR", facts.RemoteAddr);
  // The lambda copies the lookup function and the address, so it does not depend on facts staying
  // alive; only the HostNames table is held by pointer. A set RemoteHostLookup wins over the
  // table, and an empty answer from either becomes "localhost".
  variables.SetLazy("REMOTE_HOST", [lookup = facts.RemoteHostLookup, names = facts.HostNames,
                                     ip = facts.RemoteAddr]() -> std::string {
    std::string name = lookup ? lookup() : names != nullptr ? names->Lookup(ip) : std::string();
    return name.empty() ? "localhost" : name;
  });
  variables.Set("REQUEST_METHOD", facts.RequestMethod);
  // Computed once and stored under both names, so the two are always equal.
  const std::string requestFilename = RequestFilenameOf(facts);
  variables.Set("SCRIPT_FILENAME", requestFilename);
  variables.Set("REQUEST_FILENAME", requestFilename);
  variables.Set("QUERY_STRING", facts.QueryParams);
  variables.Set("DOCUMENT_ROOT", platform::ExcludeTrailingDelimiter(facts.DocumentRoot));
  variables.Set("SERVER_ADMIN", facts.ServerAdmin);
  variables.Set("SERVER_NAME", "localhost");
  variables.Set("SERVER_ADDR", "127.0.0.1");
  variables.Set("SERVER_PORT", std::to_string(facts.ServerPort));
  variables.Set("SERVER_PROTOCOL", "HTTP/1.1");
  variables.Set("SERVER_SOFTWARE", "Quorvel");

  const std::time_t now = std::chrono::system_clock::to_time_t(facts.Now);
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm_year counts from 1900, tm_mon from 0 and tm_wday from 0 = Sunday; the offsets give the full
  // year, months 1..12 and weekdays 1..7.
  variables.Set("TIME_YEAR", std::to_string(local.tm_year + 1900));
  variables.Set("TIME_MON", std::to_string(local.tm_mon + 1));
  variables.Set("TIME_DAY", std::to_string(local.tm_mday));
  variables.Set("TIME_HOUR", std::to_string(local.tm_hour));
  variables.Set("TIME_MIN", std::to_string(local.tm_min));
  variables.Set("TIME_SEC", std::to_string(local.tm_sec));
  variables.Set("TIME_WDAY", std::to_string(local.tm_wday + 1));

  variables.Set("REQUEST_URI", RewriteRequestUri(facts.Document, facts.QueryParams));
  return variables;
}

std::string RewriteRequestUri(std::string_view document, std::string_view queryParams) {
  std::string uri(document);
  // Only the emptiness test uses the trimmed query; a non-empty query is appended untrimmed, so
  // "/a" with " b=1" gives "/a? b=1", while "/a" with "  " gives "/a".
  if (!Trim(queryParams).empty()) {
    uri += '?';
    uri += queryParams;
  }
  return uri;
}

void SetRewriteUrlHeaders(THTTPHeaderList& headers, const std::string& requestUri) {
  static constexpr std::string_view kNames[] = {"HTTP_X_REWRITE_URL", "X_REWRITE_URL", "X_ORIGINAL_URL"};
  // Both spellings of every name are removed before any is set, so a client-sent X-Original-URL or
  // X_ORIGINAL_URL cannot remain beside the server's value.
  for (std::string_view name : kNames) {
    headers.Remove(name);
    headers.Remove(ReplaceAll(name, "_", "-"));
  }
  for (std::string_view name : kNames) headers.Set(name, requestUri);
}

std::optional<TVariableReference> ScanVariableReference(std::string_view text, size_t position) {
  if (text.compare(position, 2, "%{") != 0) return std::nullopt;
  size_t end = position + 2;
  while (end < text.size() && IsVariableNameChar(text[end])) ++end;
  // Rejects an empty name ("%{}"), text ending inside the name, and a name followed by anything
  // other than '}'; End is the index just past the '}'.
  if (end == position + 2 || end >= text.size() || text[end] != '}') return std::nullopt;
  return TVariableReference{text.substr(position + 2, end - position - 2), end + 1};
}

std::string ExpandRewriteVariables(std::string_view text, const TRewriteVariables& variables) {
  std::string result;
  result.reserve(text.size());
  size_t position = 0;
  while (position < text.size()) {
    // An unknown or malformed reference copies only its '%' and rescans from the next character; a
    // known one jumps past the '}', so its value is never scanned for references.
    if (const auto reference = ScanVariableReference(text, position)) {
      if (const auto value = variables.Find(reference->Name)) {
        result += *value;
        position = reference->End;
        continue;
      }
    }
    result += text[position++];
  }
  return result;
}

}  // namespace quorvel
