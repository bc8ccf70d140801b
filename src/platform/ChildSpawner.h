#pragma once
// Every child process of the program is made here, on one thread that lives as long as the
// program. A child can ask for a signal when the program ends, however it ends (killed, out of
// memory, crashed): the kernel sends that signal when the THREAD that made the child ends, so the
// maker must never be a thread that retires, such as an idle connection worker.
//
// The child is made with clone(CLONE_VM | CLONE_VFORK) and runs a few async-signal-safe steps
// before exec (posix_spawn cannot set the death signal).
#include <sys/types.h>

#include <array>

namespace quorvel::platform {

struct SpawnPlan {
  static constexpr int kKeepStream = -1;  // the child shares our descriptor
  static constexpr int kNullStream = -2;  // /dev/null

  const char* program = nullptr;  // absolute path
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* workingFolder = nullptr;  // nullptr: our current folder
  // Descriptors 0, 1 and 2 of the child: kKeepStream, kNullStream, or one of ours (above 2) put there.
  std::array<int, 3> streams{kKeepStream, kKeepStream, kKeepStream};
  int deathSignal = 0;  // sent to the child when the program ends; 0: none
};

// Starts the child in its own process group, with default signal dispositions, an empty signal
// mask and no descriptor of ours above 2. Returns 0 and sets pid, or returns the errno value of the
// step that failed: ENOTDIR for the working folder, the exec error for the program. A child that
// failed is already reaped.
int SpawnChild(const SpawnPlan& plan, pid_t& pid);

}  // namespace quorvel::platform
