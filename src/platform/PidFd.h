#pragma once
// Process descriptors: a pidfd names one process for good, so a signal sent through it can never
// reach another process that got the same PID later.
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace quorvel::platform {

// Called through syscall(): the C library's own declarations are not usable from C++ everywhere.
// -1 with errno set on failure, as the system calls.
inline int PidFdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
inline int PidFdSendSignal(int pidFd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0));
}

}  // namespace quorvel::platform
