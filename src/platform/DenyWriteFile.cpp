#include "platform/DenyWriteFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::platform {

namespace {

UniqueFd Fail(int* error, int code) {
  if (error != nullptr) *error = code;
  return UniqueFd();
}

}  // namespace

UniqueFd OpenDenyWrite(const std::string& path, DenyWriteMode mode, int* error) {
  if (error != nullptr) *error = 0;
  if (path.empty()) return Fail(error, ENOENT);
  // Never O_TRUNC at open: that would empty the file of the copy that holds the lock.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY;
  if (mode == DenyWriteMode::Append) flags |= O_APPEND;
  UniqueFd fd(::open(path.c_str(), flags, kDenyWriteFilePermissions));
  if (!fd.Valid()) return Fail(error, errno);
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return Fail(error, errno);
  }
  if (mode == DenyWriteMode::Truncate && ::ftruncate(fd.Get(), 0) != 0) return Fail(error, errno);
  return fd;
}

}  // namespace quorvel::platform
