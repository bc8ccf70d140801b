/*
 * Turns URL paths into file paths below a folder and recovers each segment's stored letter case.
 * SplitUrlPath normalises the path first, so later steps see only plain names.
 * MatchSegmentsWithTarget tries one stat of the whole path, and only when that fails does
 * SearchSegments walk it through FindStoredName, which falls back to a case-folded lookup in
 * per-folder listings cached in listings_ under mutex_.
 */
#include "web/uPathMapping.h"

#include <dirent.h>
#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "platform/RegularFile.h"
#include "platform/Strings.h"

namespace quorvel {
namespace {

bool IsUrlDelimiter(char c) { return c == '/' || c == '\\'; }

struct TDirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::optional<TUrlSegments> SplitUrlPath(std::string_view urlPath) {
  TUrlSegments result;
  // A NUL would cut the path short at the C calls that later receive it, so the whole path is
  // refused.
  if (urlPath.find('\0') != std::string_view::npos) return std::nullopt;
  size_t start = 0;
  // Runs one past the end so the last segment closes without a delimiter; "a/../b/" yields ["b"]
  // with TrailingDelimiter set, and "a\..\..\b" is refused at the second "..".
  for (size_t i = 0; i <= urlPath.size(); ++i) {
    if (i < urlPath.size() && !IsUrlDelimiter(urlPath[i])) continue;
    const std::string_view segment = urlPath.substr(start, i - start);
    start = i + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (result.Segments.empty()) return std::nullopt;
      result.Segments.pop_back();
      continue;
    }
    result.Segments.emplace_back(segment);
  }
  result.TrailingDelimiter = !urlPath.empty() && IsUrlDelimiter(urlPath.back());
  return result;
}

bool IsPathInside(std::string_view path, std::string_view folder) {
  // A prefix test alone would accept "/srv/www2" for "/srv/www", so the next character must be
  // "/", unless folder already ends with one, as the root "/" does.
  if (folder.empty() || path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  if (path.size() == folder.size()) return true;
  return folder.back() == '/' || path[folder.size()] == '/';
}

std::string JoinPath(std::string_view folder, const std::vector<std::string>& segments, size_t count) {
  std::string path(folder);
  // A count beyond segments.size() is clamped; the "/" test keeps "/" plus "a" from becoming
  // "//a".
  for (size_t i = 0; i < count && i < segments.size(); ++i) {
    if (path.empty() || path.back() != '/') path += '/';
    path += segments[i];
  }
  return path;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string EncryptedVariantOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  std::string variant(path);
  // A dot before the last slash belongs to a folder, so "/a.b/readme" gets ".enc" appended; a
  // leading dot counts as the extension, so "/a/.htaccess" becomes "/a/.enc.htaccess".
  if (dot == std::string_view::npos || dot < nameStart)
    variant += ".enc";
  else
    variant.insert(dot, ".enc");
  return variant;
}

std::string FoldNameCase(std::string_view name) {
  // Invalid UTF-8, or a null result from g_utf8_casefold, falls back to ASCII-only lower case.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return ToLowerAscii(name);
  std::unique_ptr<gchar, decltype(&g_free)> folded(g_utf8_casefold(name.data(), static_cast<gssize>(name.size())), &g_free);
  return folded ? std::string(folded.get()) : ToLowerAscii(name);
}

TPathMapper::TPathMapper(size_t maxCachedFolders) : maxCachedFolders_(maxCachedFolders) {}

std::optional<std::string> TPathMapper::FindStoredName(const std::string& folder, const std::string& name) const {
  struct stat info {};
  // lstat keeps the exact spelling even of a link whose target is gone. Only ENOENT leads on to
  // the folded search; any other error gives nullopt.
  if (::lstat(JoinPath(folder, name).c_str(), &info) == 0) return name;
  if (errno != ENOENT) return std::nullopt;
  return LookupFolded(folder, FoldNameCase(name));
}

std::optional<std::string> TPathMapper::LookupFolded(const std::string& folder, const std::string& folded) const {
  struct stat folderInfo {};
  if (::stat(folder.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode)) return std::nullopt;
  auto answer = [&](const TListing& listing) -> std::optional<std::string> {
    const auto found = listing.ByFoldedName.find(folded);
    if (found == listing.ByFoldedName.end()) return std::nullopt;
    return found->second;
  };
  {
    std::lock_guard lock(mutex_);
    const auto cached = listings_.find(folder);
    // A cached listing answers only if it was settled when read and the folder's device, inode and
    // modification time still match.
    if (cached != listings_.end() && cached->second.Settled && cached->second.Device == folderInfo.st_dev &&
        cached->second.Inode == folderInfo.st_ino && platform::SameFileTime(cached->second.Modified, folderInfo.st_mtim))
      return answer(cached->second);
  }

  // Read outside the lock: a large folder on slow media must not stall every other request.
  TListing listing;
  listing.Device = folderInfo.st_dev;
  listing.Inode = folderInfo.st_ino;
  listing.Modified = folderInfo.st_mtim;
  // A listing of a folder modified within kUnsettledSpan is stored but never answers from the
  // cache, so it is read again next time.
  listing.Settled = std::time(nullptr) - folderInfo.st_mtim.tv_sec > kUnsettledSpan.count();
  std::unique_ptr<DIR, TDirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return std::nullopt;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Names folding to the same key keep the byte-wise smallest, so the answer does not depend on
    // readdir order.
    auto [place, added] = listing.ByFoldedName.emplace(FoldNameCase(name), std::string(name));
    if (!added && name < place->second) place->second = std::string(name);
  }
  std::optional<std::string> result = answer(listing);

  std::lock_guard lock(mutex_);
  // When the cache is full and folder is new, every listing is dropped at once; replacing a cached
  // folder's entry never clears.
  if (listings_.size() >= maxCachedFolders_ && listings_.find(folder) == listings_.end()) listings_.clear();
  listings_[folder] = std::move(listing);
  return result;
}

TMatchedSegments TPathMapper::MatchSegmentsWithTarget(const std::string& folder,
                                                      const std::vector<std::string>& segments) const {
  // A path that resolves as written was found name by name, so every segment is its own exact
  // match; only a path that does not resolve needs the per-segment search.
  struct stat info {};
  // Success means every segment exists as written, so each is its own stored name.
  if (::stat(JoinPath(folder, segments, segments.size()).c_str(), &info) == 0) return {segments, info};
  return {SearchSegments(folder, segments), std::nullopt};
}

std::vector<std::string> TPathMapper::MatchSegments(const std::string& folder,
                                                    const std::vector<std::string>& segments) const {
  return MatchSegmentsWithTarget(folder, segments).Stored;
}

std::vector<std::string> TPathMapper::SearchSegments(const std::string& folder,
                                                     const std::vector<std::string>& segments) const {
  std::vector<std::string> stored;
  stored.reserve(segments.size());
  std::string current = folder;
  bool matching = true;
  // After the first miss no folder is left to search, so the rest are copied as given: with only
  // "img" present, ["IMG","New","x.png"] gives ["img","New","x.png"].
  for (const std::string& segment : segments) {
    if (matching) {
      if (std::optional<std::string> name = FindStoredName(current, segment)) {
        current = JoinPath(current, *name);
        stored.push_back(std::move(*name));
        continue;
      }
      matching = false;
    }
    stored.push_back(segment);
  }
  return stored;
}

std::optional<std::string> TPathMapper::Map(const std::string& folder, std::string_view urlPath) const {
  const std::optional<TUrlSegments> split = SplitUrlPath(urlPath);
  if (!split) return std::nullopt;
  const std::vector<std::string> stored = MatchSegments(folder, split->Segments);
  return JoinPath(folder, stored, stored.size());
}

std::string TPathMapper::MatchName(const std::string& folder, const std::string& name) const {
  // Empty names, names holding "/", and "." or ".." skip the lookup and come back unchanged.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return name;
  return FindStoredName(folder, name).value_or(name);
}

std::string TPathMapper::MapName(const std::string& folder, const std::string& name) const {
  return JoinPath(folder, MatchName(folder, name));
}

void TPathMapper::Clear() {
  std::lock_guard lock(mutex_);
  listings_.clear();
}

size_t TPathMapper::CachedFolderCount() const {
  std::lock_guard lock(mutex_);
  return listings_.size();
}

}  // namespace quorvel
