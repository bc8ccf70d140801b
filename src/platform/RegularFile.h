#pragma once
// Files of the site opened for reading, and how a file's version is told apart. Connection
// threads open what a URL names, so the open must neither hang on a FIFO or device nor hand
// anything but a regular file to the code that sends it.
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "platform/UniqueFd.h"

namespace quorvel::platform {

struct RegularFile {
  UniqueFd Fd;
  struct stat Info {};
};

// Opens path read-only without blocking (O_NONBLOCK stays set: reads of a regular file ignore it,
// and clearing it would cost two calls per request) and keeps its fstat. Returns 0, or the errno
// value of the failure; EINVAL: the path is not a regular file.
int OpenRegularFile(const std::string& path, RegularFile& file) noexcept;
// The same, throwing std::system_error ("Cannot open PATH", "PATH is not a regular file").
RegularFile OpenRegularFile(const std::string& path);

// Two file times to the nanosecond: a file rewritten within the same second is another version.
inline bool SameFileTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace quorvel::platform
