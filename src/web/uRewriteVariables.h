#pragma once
// The server variables a rules file reads as %{NAME}, and the request headers that carry the URL
// as it was before rewriting.
//
// Names the engine reads (ASCII case ignored), filled by BuildRewriteVariables:
//   HTTP_USER_AGENT, HTTP_REFERER, HTTP_HOST, HTTP_ACCEPT   request headers User-Agent, Referer, Host, Accept
//   REMOTE_ADDR      client IP address
//   REMOTE_HOST      client host name by reverse lookup, "localhost" when that fails (looked up
//                    only when a rule reads it, in the same table as CGI's REMOTE_HOST)
//   REQUEST_METHOD   the method
//   SCRIPT_FILENAME, REQUEST_FILENAME   absolute, normalised document root + Document (no alias),
//                    in the letter case of the file the dispatcher would serve
//   QUERY_STRING     QueryParams
//   DOCUMENT_ROOT    the document root, no final "/"
//   SERVER_ADMIN     the product's administrator address
//   SERVER_NAME "localhost", SERVER_ADDR "127.0.0.1", SERVER_PORT the listening port,
//   SERVER_PROTOCOL "HTTP/1.1", SERVER_SOFTWARE "Quorvel"
//   TIME_YEAR, TIME_MON, TIME_DAY, TIME_HOUR, TIME_MIN, TIME_SEC   local time, no leading zeros
//   TIME_WDAY        1 = Sunday .. 7 = Saturday
//   REQUEST_URI      Document + "?" + QueryParams when the trimmed QueryParams is not empty
// Any other name the caller sets (HTTPS, for example) is read the same way; a name nobody set
// stays in the text as written.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Strings.h"

namespace quorvel {

class THTTPHeaderList;
class TPathMapper;
class TRemoteHostNames;

// The names listed above, in that order.
extern const std::vector<std::string_view> kRewriteVariableNames;

// One request's variables. Not shared between threads.
class TRewriteVariables {
 public:
  using TLazyValue = std::function<std::string()>;
  // Asked for names that were not set; nullopt means unknown.
  using TProvider = std::function<std::optional<std::string>(std::string_view name)>;

  void Set(std::string_view name, std::string value);
  // Computed at its first use, then kept.
  void SetLazy(std::string_view name, TLazyValue compute);
  void SetProvider(TProvider provider) { provider_ = std::move(provider); }

  // The value, or nullopt for a name nobody set.
  std::optional<std::string> Find(std::string_view name) const;

 private:
  struct TEntry {
    std::optional<std::string> Value;
    TLazyValue Compute;
  };
  mutable std::map<std::string, TEntry, NoCaseLess> entries_;
  TProvider provider_;
};

// What the dispatcher knows about a request before rewriting.
struct TRewriteRequestFacts {
  std::string Document;     // decoded URL path, UTF-8
  std::string QueryParams;  // as sent
  const THTTPHeaderList* Headers = nullptr;
  std::string RemoteAddr;
  TRewriteVariables::TLazyValue RemoteHostLookup;  // "" or unset gives "localhost"
  // Unless RemoteHostLookup is set: REMOTE_HOST is RemoteAddr's name in this table.
  TRemoteHostNames* HostNames = nullptr;
  std::string RequestMethod;
  std::string DocumentRoot;     // absolute, no final "/"
  std::string RequestFilename;  // "" means DocumentRoot + Document, made absolute and normalised
  // Maps Document below DocumentRoot as the dispatcher does; unset, Document is taken as written.
  const TPathMapper* Mapper = nullptr;
  std::string ServerAdmin;
  int ServerPort = 0;
  std::chrono::system_clock::time_point Now = std::chrono::system_clock::now();
};

TRewriteVariables BuildRewriteVariables(const TRewriteRequestFacts& facts);

// REQUEST_URI: Document, plus "?" and the query when the trimmed query is not empty.
std::string RewriteRequestUri(std::string_view document, std::string_view queryParams);

// The request headers "HTTP_X_REWRITE_URL", "X_REWRITE_URL" and "X_ORIGINAL_URL" := requestUri.
// Fields the client sent under these names, with "_" or "-", are removed first: the URL before
// rewriting comes from the server only.
void SetRewriteUrlHeaders(THTTPHeaderList& headers, const std::string& requestUri);

// text with every %{NAME} of a known variable replaced by its value. Values are inserted as they
// are and never scanned again; unknown names stay as written.
std::string ExpandRewriteVariables(std::string_view text, const TRewriteVariables& variables);

// A %{NAME} reference starting at text[position] ("%{" name "}", name of letters, digits, "_"
// and ":"): the name and the position after "}".
struct TVariableReference {
  std::string_view Name;
  size_t End = 0;
};
std::optional<TVariableReference> ScanVariableReference(std::string_view text, size_t position);

}  // namespace quorvel
