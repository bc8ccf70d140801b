#pragma once
// A child process: explicit argv and envp (by default a snapshot of the program's environment
// table), its own process group, only the descriptors meant for it, and always reaped. The owner
// that lets it go stops it; a process meant to outlive its owner is handed to the background
// reaper with Detach(). Its lifetime says what becomes of it when the program itself ends
// without stopping it (killed, crashed); every child is made by ChildSpawner for this.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/EngineRecords.h"
#include "platform/UniqueFd.h"

namespace quorvel::platform {

enum class StreamMode {
  Inherit,  // the child shares our descriptor
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the ChildProcess holds
};

// What the kernel does to the child when the program ends, however it ends.
enum class ChildLifetime {
  EndsWithProgram,  // SIGKILL: programs run for a request (CGI, SSI exec) and helpers
  Engine,           // SIGTERM, so that a database or server shuts down cleanly; noted (EngineRecords.h)
  OutlivesProgram,  // nothing: the user's browser, a document opened for the user
};

struct ChildProcessOptions {
  std::string program;                  // path of the program; relative paths are taken from our folder
  std::vector<std::string> arguments;   // argv[1...]
  std::string argv0;                    // argv[0]; empty means program
  std::optional<std::vector<std::string>> environment;  // "NAME=value"; default: the environment table
  std::string workingFolder;            // empty: the child starts in our current folder
  StreamMode input = StreamMode::Null;
  StreamMode output = StreamMode::Inherit;
  StreamMode error = StreamMode::Inherit;
  ChildLifetime lifetime = ChildLifetime::EndsWithProgram;
  EngineRegistration engine;  // ChildLifetime::Engine only; its projectId is required
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise by signal
  int code = 0;         // exit code when exited
  int signal = 0;       // the signal that ended it otherwise
};

// ENOTDIR from Start means the working folder is missing or not a folder; a program that is
// missing gives ENOENT, one that cannot be executed EACCES or ENOEXEC. An engine without a
// project gives EINVAL.
std::string ProcessErrorText(int code);

class ChildProcess {
 public:
  // How long a stopped child gets to end after SIGTERM before its group is killed.
  static constexpr std::chrono::milliseconds kDefaultStopTimeout{5000};

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program; returns 0, or the errno value that explains the failure.
  int Start(const ChildProcessOptions& options);

  // True from a successful Start until the child has been reaped.
  bool Active() const { return pid_ > 0 && !status_; }
  // True while the child has not ended (a zombie that was not yet reaped has ended).
  bool Running() const;
  pid_t Pid() const { return pid_; }
  // Becomes readable when the child ends; for callers that wait on several things at once.
  int PidFd() const { return pidFd_.Get(); }

  // Waits for the child to end, at most timeout when given, and reaps it.
  // Returns the exit status, or nothing when the time-out passed first.
  std::optional<ExitStatus> Wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // The exit status once reaped.
  const std::optional<ExitStatus>& Status() const { return status_; }

  // SIGTERM to the child's process group, SIGKILL to the group once timeout has passed (also
  // for members that outlived the child itself), then reaps the child.
  void Stop(std::chrono::milliseconds timeout = kDefaultStopTimeout);

  // Hands the child, still running, to a background thread that reaps it when it ends.
  void Detach();

  // Sends signal to the child alone, through its pidfd: it reaches the process we started or,
  // once that has ended and been reaped, nobody. Returns 0, or the errno value.
  int SignalProcess(int signal) const;

  enum class WaitOutcome { Ended, WokenUp, TimedOut, Failed };
  // Waits until the child ends, wakeUp becomes readable (a WakeUp's Handle(); -1 for none) or
  // timeout passes, without reaping. A wake-up is consumed. Failed: poll itself failed.
  WaitOutcome WaitForEndOrWakeUp(int wakeUp, std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // The same without a time-out, reading meanwhile whatever the child writes to the output and
  // error pipes asked for, handed to onOutput as it comes: a talkative child never blocks on a
  // full pipe. Once it has ended, what it wrote last is read too before Ended is returned. A
  // pipe another process still holds after the child ended never blocks the wait.
  WaitOutcome WaitForEndOrWakeUpReading(int wakeUp, const std::function<void(std::string_view)>& onOutput);

  // Our ends of the pipes asked for in the options (invalid otherwise). Close or reset them to
  // signal end of input to the child.
  UniqueFd& Input() { return input_; }
  UniqueFd& Output() { return output_; }
  UniqueFd& Error() { return error_; }

 private:
  void Reap(bool block);
  void Signal(int signal);

  pid_t pid_ = 0;
  UniqueFd pidFd_;
  EngineRecordFile engineRecord_;  // removed once the engine is reaped
  std::optional<ExitStatus> status_;
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd error_;
};

}  // namespace quorvel::platform
