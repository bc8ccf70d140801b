#pragma once
// The HTML page listing a folder that has no default document. Every name, the request's host and
// the URL are HTML-escaped where they are text and percent-encoded where they are links, so a file
// name or a request can never inject markup. Entries are sorted by name, letter case ignored.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct TWebRequest;

struct TListingEntry {
  std::string Name;
  bool IsFolder = false;
  uint64_t Size = 0;
  std::time_t Modified = 0;
};

// Dates and times of the listing in a locale's names: "dddd, mmmm d, yyyy" and "hh:mm AM/PM".
class TListingTimeFormat {
 public:
  // The session's locale.
  TListingTimeFormat();
  explicit TListingTimeFormat(const std::string& localeName);
  ~TListingTimeFormat();
  TListingTimeFormat(const TListingTimeFormat&) = delete;
  TListingTimeFormat& operator=(const TListingTimeFormat&) = delete;

  std::string Date(std::time_t moment) const;
  std::string Time(std::time_t moment) const;

 private:
  std::string Render(const char* format, std::time_t moment) const;
  void* locale_ = nullptr;  // locale_t
};

// Every entry but "." and "..", hidden ones included, sorted; an unreadable folder gives none.
std::vector<TListingEntry> ReadListingEntries(const std::string& folder);

// host: the request's checked Host; document: the decoded path (UTF-8) as the dispatcher has it,
// shown as it is and linked normalised (NormalizeSitePath). The page's lines end with CR LF.
std::string BuildDirectoryListing(std::string_view host, std::string_view document,
                                  const std::vector<TListingEntry>& entries, const TListingTimeFormat& format);

// ContentText := the page of the folder web.Resolved.Path, ContentType := "text/html".
void DirectoryListing(TWebRequest& web);

}  // namespace quorvel
