#pragma once
// One running copy per project: an exclusive flock on a file named after a digest of the project
// identifier (the identifier itself never enters a path). The kernel drops the lock when the
// process ends, however it ends, so a killed copy never blocks the next start.
#include <optional>
#include <string>

#include "platform/UniqueFd.h"

namespace quorvel::platform {

class SingleInstanceLock {
 public:
  // The held lock, or nullopt when another copy of the project holds it. A lock file that cannot
  // be made throws std::system_error: taking that for "another copy runs" would end the start-up
  // silently.
  static std::optional<SingleInstanceLock> Acquire(const std::string& projectId, const std::string& folder);
  static std::string LockFileName(const std::string& projectId);

 private:
  explicit SingleInstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace quorvel::platform
