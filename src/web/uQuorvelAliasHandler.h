#pragma once
// URL prefixes mapped to folders anywhere on the machine ([WebServer] Aliases, entries
// name=folder). Resolution is a prefix test on the URL path, ASCII case ignored; the first entry
// that matches wins. What follows the name is mapped below the alias folder and may never leave
// it: a path that climbs out is refused.
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

class TPathMapper;

struct TAliasMatch {
  std::string Name;    // the entry's name without a final "/"
  std::string Folder;  // absolute, normalised, without final "/"
  std::string Rest;    // the URL path after the name
};

class TQuorvelAliasHandler {
 public:
  // Expands ##NAME## variables in a folder; unset means ExpandProgramPath.
  using TExpandPathEvent = std::function<std::string(std::string_view)>;

  TExpandPathEvent OnExpandPath;

  // Replaces the list. Entries "name=folder"; an entry without "=" or with an empty folder is
  // skipped (it would otherwise map every URL to the working folder).
  void LoadAliases(const std::vector<std::string>& entries);
  std::string ExpandPath(std::string_view text) const;
  // Letter case of the part after the alias name is matched through this mapper (optional).
  void SetPathMapper(const TPathMapper* mapper) { mapper_ = mapper; }

  // The first entry whose name begins path.
  std::optional<TAliasMatch> Match(std::string_view path) const;
  // On a match: root := the alias folder, path := the file path below it, true. A path that
  // leaves the folder gives path := "" (callers treat it as refused). No match: false, path
  // unchanged.
  bool Resolve(std::string& path, std::string& root) const;

  std::vector<std::pair<std::string, std::string>> Entries() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::pair<std::string, std::string>> list_;
  const TPathMapper* mapper_ = nullptr;
};

}  // namespace quorvel
