#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "platform/Digest.h"

namespace quorvel::platform {

std::string SingleInstanceLock::LockFileName(const std::string& projectId) { return Sha1Hex(projectId) + ".lock"; }

std::optional<SingleInstanceLock> SingleInstanceLock::Acquire(const std::string& projectId, const std::string& folder) {
  std::string path = folder + "/" + LockFileName(projectId);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) return std::nullopt;
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return SingleInstanceLock(std::move(fd));
}

}  // namespace quorvel::platform
