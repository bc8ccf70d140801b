/*
 * Takes the project's single-instance lock. It opens or creates a file named by Sha1Hex of the
 * identifier, then places a non-blocking exclusive flock on it, which lasts while the returned
 * object holds the descriptor.
 */
#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/Digest.h"

namespace quorvel::platform {

std::string SingleInstanceLock::LockFileName(const std::string& projectId) { return Sha1Hex(projectId) + ".lock"; }

std::optional<SingleInstanceLock> SingleInstanceLock::Acquire(const std::string& projectId, const std::string& folder) {
  std::string path = folder + "/" + LockFileName(projectId);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) throw std::system_error(errno, std::system_category(), "Cannot create the lock file " + path);
  // Without LOCK_NB a held lock would block here; EWOULDBLOCK means another copy holds it.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(errno, std::system_category(), "Cannot lock the file " + path);
  }
  return SingleInstanceLock(std::move(fd));
}

}  // namespace quorvel::platform
