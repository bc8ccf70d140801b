/*
 * Maps URL path prefixes to folders from "name=folder" entries. LoadAliases builds the new list
 * outside the lock and swaps it in under the exclusive lock, while Match and Entries read under a
 * shared one. Resolve takes the first entry whose name prefixes the path, ignoring case, and joins
 * the rest to its folder, with stored case when mapper_ is set.
 */
#include "web/uQuorvelAliasHandler.h"

#include <mutex>

#include "config/uQuorvelEnvVars.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "web/uPathMapping.h"

namespace quorvel {

std::string TQuorvelAliasHandler::ExpandPath(std::string_view text) const {
  return OnExpandPath ? OnExpandPath(text) : ExpandProgramPath(text);
}

void TQuorvelAliasHandler::LoadAliases(const std::vector<std::string>& entries) {
  std::vector<std::pair<std::string, std::string>> list;
  for (const std::string& entry : entries) {
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    // The folder text is expanded, made native and trimmed; empty results are skipped, and kept
    // ones become absolute with no trailing delimiter.
    std::string folder = Trim(platform::ToNativePath(ExpandPath(Trim(entry.substr(equals + 1)))));
    if (folder.empty()) continue;
    folder = platform::ExcludeTrailingDelimiter(platform::MakeAbsolute(folder));
    list.emplace_back(Trim(entry.substr(0, equals)), std::move(folder));
  }
  std::unique_lock lock(mutex_);
  list_ = std::move(list);
}

std::optional<TAliasMatch> TQuorvelAliasHandler::Match(std::string_view path) const {
  std::shared_lock lock(mutex_);
  for (const auto& [entryName, folder] : list_) {
    std::string_view name = entryName;
    // A trailing "/" is dropped so "/docs/" also matches "/docs" itself; entries are tried in load
    // order.
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (!StartsWithNoCase(path, name)) continue;
    return TAliasMatch{std::string(name), folder, std::string(path.substr(name.size()))};
  }
  return std::nullopt;
}

bool TQuorvelAliasHandler::Resolve(std::string& path, std::string& root) const {
  const std::optional<TAliasMatch> match = Match(path);
  if (!match) return false;
  root = match->Folder;
  const std::optional<TUrlSegments> split = SplitUrlPath(match->Rest);
  // A rest climbing above the folder clears path but still reports the alias as matched.
  if (!split) {
    path.clear();
    return true;
  }
  const std::vector<std::string> stored =
      mapper_ ? mapper_->MatchSegments(match->Folder, split->Segments) : split->Segments;
  path = JoinPath(match->Folder, stored, stored.size());
  return true;
}

std::vector<std::pair<std::string, std::string>> TQuorvelAliasHandler::Entries() const {
  std::shared_lock lock(mutex_);
  return list_;
}

}  // namespace quorvel
