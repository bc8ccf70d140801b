// A parent for the child-lifetime tests, run as a process of its own so that a test can kill it.
//
//   child_parent_helper --death-signal
//       prints the signal it was told to receive when its parent ends (0: none) and exits.
//   child_parent_helper LIFETIME NOTES_FOLDER PROJECT_ID PROGRAM [ARGUMENTS...]
//       starts PROGRAM (LIFETIME: request, engine or outlives; engines noted under NOTES_FOLDER)
//       with piped input and output from a thread that ends at once; once that thread is gone,
//       sends the child "ping" and reads it back (so the child outlived the thread), prints the
//       child's PID and waits to be killed.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/ChildProcess.h"

namespace {

using quorvel::platform::ChildLifetime;

constexpr auto kThreadGoneDeadline = std::chrono::seconds(10);
constexpr const char* kPing = "ping\n";

enum ExitCode { kUsage = 2, kStartFailed = 3, kThreadStayed = 4, kChildDied = 5 };

bool ParseLifetime(const std::string& name, ChildLifetime& lifetime) {
  if (name == "request") lifetime = ChildLifetime::EndsWithProgram;
  else if (name == "engine") lifetime = ChildLifetime::Engine;
  else if (name == "outlives") lifetime = ChildLifetime::OutlivesProgram;
  else return false;
  return true;
}

// Thread join returns before the kernel is done with the thread; its /proc entry goes last, after
// the children it made were told of its end.
bool WaitThreadGone(pid_t tid) {
  const std::string entry = "/proc/self/task/" + std::to_string(tid);
  const auto deadline = std::chrono::steady_clock::now() + kThreadGoneDeadline;
  while (std::filesystem::exists(entry)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--death-signal") {
    int signal = -1;
    if (::prctl(PR_GET_PDEATHSIG, &signal) != 0) return kUsage;
    std::printf("%d\n", signal);
    return 0;
  }
  // A child that died makes the ping fail with an exit code, not kill us with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  quorvel::platform::ChildProcessOptions options;
  if (argc < 5 || !ParseLifetime(argv[1], options.lifetime)) return kUsage;
  options.engine.baseFolder = argv[2];
  options.engine.projectId = argv[3];
  options.engine.dataFolder = std::string(argv[2]) + "/data";
  options.program = argv[4];
  options.arguments.assign(argv + 5, argv + argc);
  options.input = quorvel::platform::StreamMode::Pipe;
  options.output = quorvel::platform::StreamMode::Pipe;

  // Never destroyed: the process ends only by being killed.
  auto* child = new quorvel::platform::ChildProcess;
  int error = 0;
  pid_t starterTid = 0;
  std::thread starter([&] {
    starterTid = ::gettid();
    error = child->Start(options);
  });
  starter.join();
  if (error != 0) {
    std::fprintf(stderr, "start failed: %d\n", error);
    return kStartFailed;
  }
  if (!WaitThreadGone(starterTid)) return kThreadStayed;
  const ssize_t pingBytes = static_cast<ssize_t>(std::strlen(kPing));
  if (::write(child->Input().Get(), kPing, pingBytes) != pingBytes || ReadLine(child->Output().Get()) != kPing)
    return kChildDied;

  std::printf("%d\n", child->Pid());
  std::fflush(stdout);
  for (;;) ::pause();
}
