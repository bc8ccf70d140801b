/*
 * Renders an HTML index of a folder. DirectoryListing reads the folder that the request resolved
 * to through ReadListingEntries, which stats each name and sorts the entries.
 * BuildDirectoryListing then writes one aligned line per entry: its locale-formatted date and
 * time, its size or a folder marker, and a link. TListingTimeFormat owns one locale_t, which every
 * strftime_l call uses.
 */
#include "web/uDirectoryListing.h"

#include <dirent.h>
#include <glib.h>
#include <locale.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "platform/Strings.h"
#include "platform/TimeLocale.h"
#include "web/uPathMapping.h"
#include "web/uQuorvelHTTPRequestInfo.h"
#include "web/uQuorvelHTTPResponseInfo.h"
#include "web/uURLCoding.h"
#include "web/uWebRequest.h"

namespace quorvel {
namespace {

constexpr char kEol[] = "\r\n";
constexpr size_t kDateWidth = 29;
constexpr size_t kTimeWidth = 8;
constexpr int kSizeWidth = 13;

// This deleter closes the directory handle on every return path of ReadListingEntries.
struct TDirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Right-aligned in width characters (code points, so names of months with accents line up).
std::string PadLeft(const std::string& text, size_t width) {
  // Code points are counted when the text is valid UTF-8, and bytes otherwise. A 7-code-point time
  // in width 8 gets one leading space. Text at or beyond the width comes back unpadded.
  const glong length = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)
                           ? g_utf8_strlen(text.data(), static_cast<gssize>(text.size()))
                           : static_cast<glong>(text.size());
  if (static_cast<size_t>(length) >= width) return text;
  return std::string(width - static_cast<size_t>(length), ' ') + text;
}

// Without one final "/", cut after the last "/": /docs/sub/ -> /docs/.
std::string ParentOf(std::string_view document) {
  std::string_view parent = document;
  if (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  const size_t slash = parent.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view() : parent.substr(0, slash + 1));
}

// Case-folded names decide first. Names that are equal after folding fall back to byte order, so
// "A.txt" and "a.txt" still have a fixed order and the comparison stays a strict weak ordering.
bool ListingOrder(const TListingEntry& a, const TListingEntry& b) {
  const std::string foldedA = FoldNameCase(a.Name);
  const std::string foldedB = FoldNameCase(b.Name);
  if (foldedA != foldedB) return foldedA < foldedB;
  return a.Name < b.Name;
}

}  // namespace

TListingTimeFormat::TListingTimeFormat() : TListingTimeFormat(platform::TimeLocale::Session().Name()) {}

TListingTimeFormat::TListingTimeFormat(const std::string& localeName) {
  locale_t chosen = ::newlocale(LC_TIME_MASK, localeName.c_str(), static_cast<locale_t>(0));
  // An unknown locale name falls back to the C locale.
  if (chosen == static_cast<locale_t>(0)) chosen = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  locale_ = chosen;
}

TListingTimeFormat::~TListingTimeFormat() {
  if (locale_ != nullptr) ::freelocale(static_cast<locale_t>(locale_));
}

std::string TListingTimeFormat::Render(const char* format, std::time_t moment) const {
  std::tm local{};
  localtime_r(&moment, &local);
  char text[128];
  // strftime_l returns 0 when the text would not fit in 128 bytes, so that case yields an empty
  // string.
  const size_t length = ::strftime_l(text, sizeof(text), format, &local, static_cast<locale_t>(locale_));
  return std::string(text, length);
}

// %-d prints the day without a leading zero.
std::string TListingTimeFormat::Date(std::time_t moment) const { return Render("%A, %B %-d, %Y", moment); }

std::string TListingTimeFormat::Time(std::time_t moment) const { return Render("%I:%M %p", moment); }

std::vector<TListingEntry> ReadListingEntries(const std::string& folder) {
  std::vector<TListingEntry> entries;
  std::unique_ptr<DIR, TDirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return entries;
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    const std::string path = JoinPath(folder, name);
    // stat follows symbolic links. When it fails, as it does for a dangling link, lstat describes
    // the link itself so the link is still listed. A name that neither call can describe is
    // dropped.
    if (::stat(path.c_str(), &info) != 0 && ::lstat(path.c_str(), &info) != 0) continue;
    entries.push_back(TListingEntry{std::string(name), S_ISDIR(info.st_mode), static_cast<uint64_t>(info.st_size),
                                    info.st_mtim.tv_sec});
  }
  std::sort(entries.begin(), entries.end(), ListingOrder);
  return entries;
}

std::string BuildDirectoryListing(std::string_view host, std::string_view document,
                                  const std::vector<TListingEntry>& entries, const TListingTimeFormat& format) {
  const std::string title = HtmlEscape(host) + " - " + HtmlEscape(document);
  std::string page;
  page += "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
          "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">";
  page += kEol;
  page += "<html xmlns=\"http://www.w3.org/1999/xhtml\">";
  page += kEol;
  page += "<head>";
  page += kEol;
  // The names are UTF-8, so the page says so.
  page += "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />";
  page += kEol;
  page += "<title>" + title + "</title>" + kEol;
  page += "</head>";
  page += kEol;
  page += "<body>";
  page += kEol;
  page += "<h1>" + title + "</h1>" + kEol;
  page += "<hr />";
  page += kEol;
  // The root "/" gets no parent link, because ParentOf("/") would give an empty href.
  page += "<pre>";
  // The parent link is built from the normalised path, so it never reads as "//host".
  if (const std::string path = NormalizeSitePath(document); path != "/")
    page += "<a href=\"" + HtmlEscape(PercentEncodePath(ParentOf(path))) + "\">[To Parent Directory]</a>" + kEol;
  page += kEol;
  for (const TListingEntry& entry : entries) {
    page += PadLeft(format.Date(entry.Modified), kDateWidth);
    page += ' ';
    page += PadLeft(format.Time(entry.Modified), kTimeWidth);
    if (entry.IsFolder) {
      // Eight spaces plus the five visible characters of "<dir>" fill the same 13 columns as a
      // size, followed by the same single space.
      page += "        &lt;dir&gt; ";
    } else {
      char size[32];
      std::snprintf(size, sizeof(size), "%*" PRIu64, kSizeWidth, entry.Size);
      page += size;
      page += ' ';
    }
    // Each link is a single percent-encoded segment, so it resolves against the listing's own URL.
    // The visible name is HTML-escaped instead.
    page += "<a href=\"" + PercentEncodeSegment(entry.Name) + "\">" + HtmlEscape(entry.Name) + "</a>" + kEol;
  }
  page += "</pre><hr />";
  page += kEol;
  page += "</body>";
  page += kEol;
  page += "</html>";
  page += kEol;
  return page;
}

void DirectoryListing(TWebRequest& web) {
  // The format is built on the first call and kept for the life of the process, so the session
  // locale is read only once.
  static const TListingTimeFormat sessionFormat;
  const TQuorvelHTTPRequestInfo& request = web.Request;
  web.Response.ContentText =
      BuildDirectoryListing(request.Host, request.Document, ReadListingEntries(web.Resolved.Path), sessionFormat);
  web.Response.ContentType = "text/html";
}

}  // namespace quorvel
