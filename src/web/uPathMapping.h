#pragma once
// From a URL path to a file below a folder (the document root or an alias folder).
//
// Confinement: the URL path is split into segments at "/" and "\" ("\" is a delimiter on the
// systems the sites come from, so "..\" must climb like "../"); empty and "." segments vanish and
// ".." removes the segment before it. A ".." with nothing left to remove, or a NUL byte, refuses
// the path, so the result is always the folder itself or a path that continues it after "/".
//
// Letter case: sites are written for file systems that ignore case. Each segment is taken as it
// stands when that name exists; otherwise the folder's entries are compared case-insensitively
// (Unicode case folding for UTF-8 names). Folder listings used for that are cached and dropped when
// the folder changes (its modification time, or its identity, differs).
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct TUrlSegments {
  std::vector<std::string> Segments;
  bool TrailingDelimiter = false;  // the path ended with "/" (or "\")
};

// nullopt when ".." climbs above the start or a segment holds a NUL byte.
std::optional<TUrlSegments> SplitUrlPath(std::string_view urlPath);

// path is folder itself or continues it after a "/" ("/srv/www2" is not inside "/srv/www").
// Both absolute and normalised.
bool IsPathInside(std::string_view path, std::string_view folder);

// folder + "/" + segments (no doubled "/" after the root folder "/").
std::string JoinPath(std::string_view folder, const std::vector<std::string>& segments, size_t count);
std::string JoinPath(std::string_view folder, std::string_view name);

// The encrypted document's name: ".enc" before the extension of the last segment
// ("/a/index.htm" -> "/a/index.enc.htm", "/a/readme" -> "/a/readme.enc").
std::string EncryptedVariantOf(std::string_view path);

// The comparison key of a name: case-folded UTF-8, or ASCII lower case for other bytes.
std::string FoldNameCase(std::string_view name);

// The stored names of a path's segments and, when the whole path exists as written, what it is.
struct TMatchedSegments {
  std::vector<std::string> Stored;
  // stat() of folder + Stored, taken while matching; nullopt when not known (a caller stats again).
  std::optional<struct stat> Target;
};

class TPathMapper {
 public:
  static constexpr size_t kDefaultMaxCachedFolders = 512;
  // A folder changed within this span of its listing being read may change again without a new
  // modification time (coarse file system clocks), so such a listing is read again next time.
  static constexpr std::chrono::seconds kUnsettledSpan{2};

  explicit TPathMapper(size_t maxCachedFolders = kDefaultMaxCachedFolders);
  TPathMapper(const TPathMapper&) = delete;
  TPathMapper& operator=(const TPathMapper&) = delete;

  // The stored names of folder/segments[0..n): segments after the first one that matches nothing
  // stay as given.
  std::vector<std::string> MatchSegments(const std::string& folder, const std::vector<std::string>& segments) const;
  // The same, plus the target's stat() when the path exists exactly as written: then a single
  // stat() of the whole path answers every segment, which is what almost every request meets.
  TMatchedSegments MatchSegmentsWithTarget(const std::string& folder, const std::vector<std::string>& segments) const;
  // folder + urlPath resolved as above; nullopt when the path leaves folder.
  std::optional<std::string> Map(const std::string& folder, std::string_view urlPath) const;
  // The stored name matching name inside folder, or name itself when none does.
  std::string MatchName(const std::string& folder, const std::string& name) const;
  // folder + "/" + MatchName(folder, name).
  std::string MapName(const std::string& folder, const std::string& name) const;

  void Clear();
  size_t CachedFolderCount() const;

 private:
  struct TListing {
    dev_t Device = 0;
    ino_t Inode = 0;
    timespec Modified{};
    bool Settled = false;
    std::map<std::string, std::string> ByFoldedName;  // folded -> stored (the smallest on a tie)
  };

  // The segment by segment search behind MatchSegments.
  std::vector<std::string> SearchSegments(const std::string& folder, const std::vector<std::string>& segments) const;
  // The stored name for name in folder; nullopt when nothing matches.
  std::optional<std::string> FindStoredName(const std::string& folder, const std::string& name) const;
  std::optional<std::string> LookupFolded(const std::string& folder, const std::string& folded) const;

  size_t maxCachedFolders_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, TListing> listings_;
};

}  // namespace quorvel
