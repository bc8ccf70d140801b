#include "platform/ChildSpawner.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace quorvel::platform {
namespace {

// The child uses this stack only from clone to exec, a few system-call wrappers deep.
constexpr size_t kChildStackBytes = 64 * 1024;
constexpr int kFirstUnusedDescriptor = 3;
// Where close_range is missing (Linux before 5.9) descriptors are closed one by one, up to the
// descriptor limit but never more than this many.
constexpr int kMaxDescriptorsClosedOneByOne = 65536;
// What a child that could not start its program ends with; nobody sees it but the spawner.
constexpr int kChildFailureExit = 127;

// Shared by the spawner and the child: the child writes error before it ends, and the spawner
// reads it once clone returns (CLONE_VFORK keeps the spawner suspended until exec or exit).
struct ChildStart {
  const SpawnPlan* plan = nullptr;
  pid_t parent = 0;
  int closeLimit = 0;
  volatile int error = 0;
};

[[noreturn]] void FailInChild(ChildStart& start, int error) {
  start.error = error;
  ::_exit(kChildFailureExit);
}

// Runs in the child while it shares our memory: async-signal-safe calls only, no allocation.
int ChildMain(void* argument) {
  ChildStart& start = *static_cast<ChildStart*>(argument);
  const SpawnPlan& plan = *start.plan;

  // 1. Every signal is still blocked (the spawner blocks them for the clone). Default dispositions
  //    first: none of our handlers may run in here, and a signal we ignore (SIGPIPE) must not
  //    stay ignored in the program.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);

  // 2. The signal for our end. Had we ended before it was set, the child would have been handed
  //    to another parent: then start nothing.
  if (plan.deathSignal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plan.deathSignal) != 0) FailInChild(start, errno);
    if (::getppid() != start.parent) ::_exit(kChildFailureExit);
  }

  // 3. Its own process group, so that stopping it reaches everything it starts.
  if (::setpgid(0, 0) != 0) FailInChild(start, errno);

  // 4. Standard descriptors, in order: /dev/null lands on the lowest free number, which may be a
  //    later target, so it is moved and closed at once.
  for (int target = 0; target < static_cast<int>(plan.streams.size()); ++target) {
    int source = plan.streams[target];
    if (source == SpawnPlan::kKeepStream) continue;
    bool opened = source == SpawnPlan::kNullStream;
    if (opened) {
      source = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (source < 0) FailInChild(start, errno);
      if (source == target) continue;
    }
    if (::dup2(source, target) < 0) FailInChild(start, errno);
    if (opened) ::close(source);
  }

  // 5. Working folder.
  if (plan.workingFolder && ::chdir(plan.workingFolder) != 0) FailInChild(start, errno == ENOENT ? ENOTDIR : errno);

  // 6. Our descriptors are close-on-exec already; this also covers any a library opened without it.
  bool closed = false;
#ifdef SYS_close_range
  closed = ::syscall(SYS_close_range, kFirstUnusedDescriptor, ~0u, 0) == 0;
#endif
  if (!closed)
    for (int fd = kFirstUnusedDescriptor; fd < start.closeLimit; ++fd) ::close(fd);

  // 7. Signals unblocked last: a signal already pending acts with its default action.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  FailInChild(start, errno);
}

int DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxDescriptorsClosedOneByOne;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kMaxDescriptorsClosedOneByOne));
}

// The child's stack, with a guard page below it.
class ChildStack {
 public:
  ChildStack() {
    pageBytes_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* memory = ::mmap(nullptr, pageBytes_ + kChildStackBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "Cannot map a child stack");
    base_ = static_cast<char*>(memory);
    ::mprotect(base_, pageBytes_, PROT_NONE);
  }
  ~ChildStack() { ::munmap(base_, pageBytes_ + kChildStackBytes); }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  // Stacks grow down on every architecture Debian ships.
  void* Top() const { return base_ + pageBytes_ + kChildStackBytes; }

 private:
  char* base_ = nullptr;
  size_t pageBytes_ = 0;
};

class Spawner {
 public:
  static Spawner& Instance() {
    // Never destroyed: its thread must run until the program ends, since that end is what
    // signals the children.
    static Spawner* instance = new Spawner;
    return *instance;
  }

  int Spawn(const SpawnPlan& plan, pid_t& pid) {
    Request request{&plan};
    std::unique_lock lock(mutex_);
    pending_.push_back(&request);
    work_.notify_one();
    finished_.wait(lock, [&] { return request.done; });
    pid = request.pid;
    return request.error;
  }

 private:
  struct Request {
    const SpawnPlan* plan = nullptr;
    pid_t pid = 0;
    int error = 0;
    bool done = false;
  };

  Spawner() { std::thread([this] { Run(); }).detach(); }

  void Run() {
    for (;;) {
      Request* request = nullptr;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [this] { return !pending_.empty(); });
        request = pending_.front();
        pending_.pop_front();
      }
      pid_t pid = 0;
      int error = Clone(*request->plan, pid);
      {
        std::lock_guard lock(mutex_);
        request->pid = pid;
        request->error = error;
        request->done = true;
      }
      finished_.notify_all();
    }
  }

  int Clone(const SpawnPlan& plan, pid_t& pid) {
    ChildStart start;
    start.plan = &plan;
    start.parent = ::getpid();
    start.closeLimit = DescriptorLimit();
    // The child starts with every signal blocked until it has reset their dispositions; only
    // around the clone, so that a fault on this thread still reaches the crash handler.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t child = ::clone(ChildMain, stack_.Top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    int cloneError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (child < 0) return cloneError;
    if (int error = start.error) {
      // The child has ended already: reap it here, it never became anyone's program.
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
      return error;
    }
    pid = child;
    return 0;
  }

  ChildStack stack_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable finished_;
  std::deque<Request*> pending_;
};

}  // namespace

int SpawnChild(const SpawnPlan& plan, pid_t& pid) {
  try {
    return Spawner::Instance().Spawn(plan, pid);
  } catch (const std::system_error& error) {
    return error.code().value();
  }
}

}  // namespace quorvel::platform
