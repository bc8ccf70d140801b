#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/ChildSpawner.h"
#include "platform/PidFd.h"
#include "platform/ProcessEnvironment.h"

namespace quorvel::platform {
namespace {

constexpr int kFirstUnusedDescriptor = 3;


struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends land above the standard descriptors, so that placing one end on 0, 1 or 2 in the
// child can never overwrite another end even when our own standard descriptors are closed.
int MakePipe(Pipe& pipe) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return errno;
  for (int& fd : fds) {
    if (fd >= kFirstUnusedDescriptor) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstUnusedDescriptor);
    int error = errno;
    ::close(fd);
    fd = moved;
    if (moved < 0) {
      for (int other : fds)
        if (other >= 0) ::close(other);
      return error;
    }
  }
  pipe.read.Reset(fds[0]);
  pipe.write.Reset(fds[1]);
  return 0;
}

// Sets up one standard descriptor of the child; ourEnd receives the parent's end of a pipe.
int PlanStream(SpawnPlan& plan, int target, StreamMode mode, UniqueFd& ourEnd, UniqueFd& childEnd) {
  bool childReads = target == STDIN_FILENO;
  switch (mode) {
    case StreamMode::Inherit:
      plan.streams[target] = SpawnPlan::kKeepStream;
      return 0;
    case StreamMode::Null:
      plan.streams[target] = SpawnPlan::kNullStream;
      return 0;
    case StreamMode::Pipe: {
      Pipe pipe;
      if (int error = MakePipe(pipe)) return error;
      ourEnd = std::move(childReads ? pipe.write : pipe.read);
      childEnd = std::move(childReads ? pipe.read : pipe.write);
      plan.streams[target] = childEnd.Get();
      return 0;
    }
  }
  return EINVAL;
}

int DeathSignalOf(ChildLifetime lifetime) {
  switch (lifetime) {
    case ChildLifetime::EndsWithProgram:
      return SIGKILL;
    case ChildLifetime::Engine:
      return SIGTERM;
    case ChildLifetime::OutlivesProgram:
      return 0;
  }
  return SIGKILL;
}

// Checked before spawning so that each failure has its own code, and nothing is started for a
// program that cannot run.
int CheckProgramAndFolder(const std::string& program, const std::string& workingFolder) {
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0) return errno == ENOTDIR ? ENOENT : errno;
  if (S_ISDIR(info.st_mode) || ::access(program.c_str(), X_OK) != 0) return EACCES;
  if (!workingFolder.empty() && (::stat(workingFolder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))) return ENOTDIR;
  return 0;
}

std::string AbsoluteProgram(const std::string& program) {
  if (program.empty() || program.front() == '/') return program;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(program, error);
  return error ? program : absolute.string();
}

ExitStatus DecodeStatus(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Waits for fd to become readable; false when the time-out passed first.
bool WaitReadable(int fd, std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int waitMs = -1;
    if (timeout) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      waitMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, waitMs);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // a broken pidfd: let waitpid decide
  }
}

// Reaps children handed over with Detach(): one thread waiting on all their pidfds.
class Reaper {
 public:
  static Reaper& Instance() {
    // Never destroyed: its thread may still be waiting while the program exits.
    static Reaper* instance = new Reaper;
    return *instance;
  }

  void Adopt(ChildProcess child) {
    std::lock_guard lock(mutex_);
    children_.push_back(std::move(child));
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_.Get(), &one, sizeof one);
  }

 private:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    for (;;) {
      std::vector<pollfd> entries{{wake_.Get(), POLLIN, 0}};
      {
        std::lock_guard lock(mutex_);
        for (const ChildProcess& child : children_) entries.push_back({child.PidFd(), POLLIN, 0});
      }
      if (::poll(entries.data(), entries.size(), -1) < 0 && errno != EINTR) return;
      uint64_t count = 0;
      [[maybe_unused]] ssize_t got = ::read(wake_.Get(), &count, sizeof count);
      std::lock_guard lock(mutex_);
      std::erase_if(children_, [](ChildProcess& child) {
        if (child.Running()) return false;
        child.Wait();
        return true;
      });
    }
  }

  std::mutex mutex_;
  std::vector<ChildProcess> children_;
  UniqueFd wake_;
};

}  // namespace

std::string ProcessErrorText(int code) {
  switch (code) {
    case ENOENT:
      return "The program file does not exist";
    case EACCES:
      return "The program cannot be run: it is not an executable file or permission is denied";
    case ENOEXEC:
      return "The file is not a program this system can run";
    case ENOTDIR:
      return "The working folder does not exist or is not a folder";
    default: {
      char buffer[256];
      return ::strerror_r(code, buffer, sizeof buffer);
    }
  }
}

ChildProcess::~ChildProcess() {
  if (!Active()) return;
  if (Running()) {
    Stop();
  } else {
    Reap(true);
  }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidFd_(std::move(other.pidFd_)),
      engineRecord_(std::move(other.engineRecord_)),
      status_(std::move(other.status_)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this == &other) return *this;
  if (Active()) Stop();
  pid_ = std::exchange(other.pid_, 0);
  pidFd_ = std::move(other.pidFd_);
  engineRecord_ = std::move(other.engineRecord_);
  status_ = std::move(other.status_);
  input_ = std::move(other.input_);
  output_ = std::move(other.output_);
  error_ = std::move(other.error_);
  return *this;
}

int ChildProcess::Start(const ChildProcessOptions& options) {
  if (Active()) return EBUSY;
  *this = ChildProcess();

  std::string program = AbsoluteProgram(options.program);
  if (int error = CheckProgramAndFolder(program, options.workingFolder)) return error;
  bool engine = options.lifetime == ChildLifetime::Engine;
  if (engine && options.engine.projectId.empty()) return EINVAL;

  // Our pipe ends stay only when the child starts.
  auto fail = [this](int error) {
    input_.Reset();
    output_.Reset();
    error_.Reset();
    return error;
  };
  SpawnPlan plan;
  UniqueFd childInput, childOutput, childError;
  if (int error = PlanStream(plan, STDIN_FILENO, options.input, input_, childInput)) return fail(error);
  if (int error = PlanStream(plan, STDOUT_FILENO, options.output, output_, childOutput)) return fail(error);
  if (int error = PlanStream(plan, STDERR_FILENO, options.error, error_, childError)) return fail(error);
  if (!options.workingFolder.empty()) plan.workingFolder = options.workingFolder.c_str();
  plan.deathSignal = DeathSignalOf(options.lifetime);

  std::vector<std::string> argumentStrings;
  argumentStrings.reserve(options.arguments.size() + 1);
  argumentStrings.push_back(options.argv0.empty() ? options.program : options.argv0);
  argumentStrings.insert(argumentStrings.end(), options.arguments.begin(), options.arguments.end());
  EnvironmentBlock argv(std::move(argumentStrings));
  EnvironmentBlock envp(options.environment ? *options.environment : ProcessEnvironment::Instance().Snapshot());
  plan.program = program.c_str();
  plan.argv = argv.Data();
  plan.envp = envp.Data();

  pid_t pid = 0;
  if (int error = SpawnChild(plan, pid)) return fail(error);
  pid_ = pid;
  pidFd_.Reset(PidFdOpen(pid));
  if (!pidFd_.Valid()) {
    // Without a pidfd the child cannot be watched safely: end it rather than lose track of it.
    int error = errno;
    ::kill(-pid, SIGKILL);
    Reap(true);
    pid_ = 0;
    status_.reset();
    return fail(error);
  }
  // An engine that the next start could not find after a crash is not kept.
  if (engine) {
    if (int error = engineRecord_.Write(options.engine, program, pid)) {
      Stop();
      pid_ = 0;
      status_.reset();
      return fail(error);
    }
  }
  return 0;
}

bool ChildProcess::Running() const {
  return Active() && !WaitReadable(pidFd_.Get(), std::chrono::milliseconds(0));
}

std::optional<ExitStatus> ChildProcess::Wait(std::optional<std::chrono::milliseconds> timeout) {
  if (!Active()) return status_;
  if (!WaitReadable(pidFd_.Get(), timeout)) return std::nullopt;
  Reap(true);
  return status_;
}

void ChildProcess::Reap(bool block) {
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return;
  // ECHILD: someone else reaped it (SIGCHLD ignored); its status is unknown.
  status_ = result == pid_ ? DecodeStatus(status) : ExitStatus{};
  pidFd_.Reset();
  engineRecord_.Remove();
}

int ChildProcess::SignalProcess(int signal) const {
  if (!Active()) return ESRCH;
  return PidFdSendSignal(pidFd_.Get(), signal) == 0 ? 0 : errno;
}

ChildProcess::WaitOutcome ChildProcess::WaitForEndOrWakeUp(int wakeUp,
                                                           std::optional<std::chrono::milliseconds> timeout) const {
  pollfd entries[2] = {{pidFd_.Get(), POLLIN, 0}, {wakeUp, POLLIN, 0}};
  const nfds_t count = wakeUp >= 0 ? 2 : 1;
  int ready;
  do {
    ready = ::poll(entries, count, timeout ? static_cast<int>(timeout->count()) : -1);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return WaitOutcome::Failed;
  if (ready == 0) return WaitOutcome::TimedOut;
  if (entries[0].revents != 0) return WaitOutcome::Ended;
  if (count == 2 && (entries[1].revents & POLLIN) != 0) {
    uint64_t pending = 0;
    [[maybe_unused]] const ssize_t drained = ::read(wakeUp, &pending, sizeof pending);
  }
  return WaitOutcome::WokenUp;
}

namespace {

// false once the pipe has ended (or failed); true while it may still bring more.
bool ReadAvailable(UniqueFd& pipe, const std::function<void(std::string_view)>& onOutput) {
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(pipe.Get(), buffer, sizeof buffer);
    if (got > 0) {
      onOutput(std::string_view(buffer, static_cast<size_t>(got)));
      continue;
    }
    if (got < 0 && (errno == EINTR)) continue;
    if (got < 0 && errno == EAGAIN) return true;
    pipe.Reset();
    return false;
  }
}

}  // namespace

ChildProcess::WaitOutcome ChildProcess::WaitForEndOrWakeUpReading(int wakeUp,
                                                                  const std::function<void(std::string_view)>& onOutput) {
  std::array<UniqueFd*, 2> streams{&output_, &error_};
  // Not blocking: a process the child left behind may hold a pipe after the child ended.
  for (UniqueFd* stream : streams)
    if (stream->Valid()) ::fcntl(stream->Get(), F_SETFL, ::fcntl(stream->Get(), F_GETFL) | O_NONBLOCK);
  for (;;) {
    std::array<pollfd, 4> entries{{{pidFd_.Get(), POLLIN, 0}, {wakeUp, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}}};
    for (size_t i = 0; i < streams.size(); ++i) entries[2 + i].fd = streams[i]->Get();
    int ready = ::poll(entries.data(), entries.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return WaitOutcome::Failed;
    }
    for (size_t i = 0; i < streams.size(); ++i)
      if (entries[2 + i].revents != 0 && streams[i]->Valid()) ReadAvailable(*streams[i], onOutput);
    if (entries[0].revents != 0) {
      // Its last words, written just before it ended.
      for (UniqueFd* stream : streams)
        if (stream->Valid()) ReadAvailable(*stream, onOutput);
      return WaitOutcome::Ended;
    }
    if (wakeUp >= 0 && (entries[1].revents & POLLIN) != 0) {
      uint64_t pending = 0;
      [[maybe_unused]] const ssize_t drained = ::read(wakeUp, &pending, sizeof pending);
      return WaitOutcome::WokenUp;
    }
  }
}

void ChildProcess::Signal(int signal) {
  if (!Active()) return;
  ::kill(-pid_, signal);
  PidFdSendSignal(pidFd_.Get(), signal);
}

void ChildProcess::Stop(std::chrono::milliseconds timeout) {
  if (!Active()) return;
  if (Running()) {
    Signal(SIGTERM);
    WaitReadable(pidFd_.Get(), timeout);
  }
  // The child, even as a zombie, still holds the group's id, so this cannot reach a stranger.
  Signal(SIGKILL);
  Reap(true);
}

void ChildProcess::Detach() {
  if (!Active()) return;
  // Nobody will read or write our pipe ends any more; closing them lets the child see EOF/EPIPE.
  input_.Reset();
  output_.Reset();
  error_.Reset();
  Reaper::Instance().Adopt(std::move(*this));
}

}  // namespace quorvel::platform
