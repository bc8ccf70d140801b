#pragma once
// Opening a file for writing with a sharing mode that denies other writers. The stand-in is an
// exclusive flock taken without waiting: it keeps out every writer that asks for the lock (another
// copy of this program) and never keeps out readers. flock is advisory, so a program that writes
// without asking is not stopped; Linux has no mandatory locking.
#include <sys/types.h>

#include <string>

#include "platform/UniqueFd.h"

namespace quorvel::platform {

enum class DenyWriteMode {
  Append,    // create when missing, every write goes to the end
  Truncate,  // create when missing, emptied once the lock is held
};

inline constexpr mode_t kDenyWriteFilePermissions = 0644;

// The open, locked descriptor (close-on-exec), or an invalid one with *error set to the errno
// value (EWOULDBLOCK when another writer holds the lock).
UniqueFd OpenDenyWrite(const std::string& path, DenyWriteMode mode, int* error = nullptr);

}  // namespace quorvel::platform
