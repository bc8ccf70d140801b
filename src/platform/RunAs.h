#pragma once
// Running a program as another account: through sudo ("sudo -S -u USER --"), or through su when
// sudo is missing. Either tool runs on a pseudo-terminal of its own: the password is written to
// it when the tool asks, never put on a command line or in an environment, and the caller's copy
// is wiped once the start no longer needs it. The tool runs a fixed start script (the program and
// its arguments are its positional parameters, never part of a command text) that announces the
// start, so a refused password is told apart from a program that ended at once.
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/UniqueFd.h"

namespace quorvel::platform {

enum class RunAsTool { Sudo, Su };

// Where the run-as tools are looked for: the system's own folders, never PATH (which may hold
// folders of the medium).
inline constexpr const char* kSystemProgramFolders[] = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};

// The executable named file in the first of folders that has one; "" when none has.
std::string FindSystemProgram(const std::string& name, const std::vector<std::string>& folders);
std::string FindSystemProgram(const std::string& name);

// sudo when it is installed, else su; nothing when neither is.
std::optional<RunAsTool> AvailableRunAsTool();

// The environment an elevated child gets: no LD_* variable (nor the other loader and interpreter
// start-up variables that let a caller run code in it), and a PATH without the entries that lie in
// one of untrustedFolders (the program's own folder, the project's) or that are relative or empty.
// An empty PATH becomes kSafePath.
inline constexpr const char* kSafePath = "/usr/local/bin:/usr/bin:/bin";
std::vector<std::string> CleanRunAsEnvironment(const std::vector<std::string>& entries,
                                               const std::vector<std::string>& untrustedFolders);

// The argument list that runs program as user through tool (at toolPath). promptMarker is what
// sudo prints when it wants the password; startMarker is what the start script prints before it
// replaces itself with the program.
std::vector<std::string> RunAsArguments(RunAsTool tool, const std::string& toolPath, const std::string& user,
                                        const std::string& promptMarker, const std::string& startMarker,
                                        const std::string& program, const std::vector<std::string>& arguments);

// What a failed start gives (RunAsProcess::Start): the errno-style code and a reason to log.
inline constexpr int kRunAsAuthenticationFailed = EACCES;  // the password was refused
inline constexpr int kRunAsNotAllowed = EPERM;             // the tool does not let this user run as that one
inline constexpr int kRunAsNoTool = ENOENT;                // neither sudo nor su is installed
inline constexpr int kRunAsBadPassword = EINVAL;           // a password that cannot be typed (line break, NUL, too long)
inline constexpr size_t kRunAsMaxPasswordBytes = 1024;

struct RunAsOptions {
  std::string user;
  std::string program;                 // absolute path
  std::vector<std::string> arguments;  // argv[1...]
  std::vector<std::string> environment;  // "NAME=value"; passed through CleanRunAsEnvironment by the caller
  std::string workingFolder;             // empty: our current folder
  std::optional<RunAsTool> tool;         // nothing: AvailableRunAsTool()
  // How long the start may take at most (the tool asking, checking the password, starting the
  // program) before it is given up.
  std::chrono::milliseconds startTimeout{60000};
  // How much of the program's own output (on the terminal) is kept for Output().
  size_t keepBytes = 16384;
};

class RunAsProcess {
 public:
  // How long the program gets to end after the hang-up before it is killed.
  static constexpr std::chrono::milliseconds kStopTimeout{5000};

  RunAsProcess() = default;
  ~RunAsProcess();
  RunAsProcess(const RunAsProcess&) = delete;
  RunAsProcess& operator=(const RunAsProcess&) = delete;

  // Starts the program as options.user. password is written to the tool only when it asks for
  // it, and wiped (WipeString) before Start returns, whatever the outcome. Returns 0 once the
  // program runs, else one of the kRunAs* codes, ETIMEDOUT, or the errno of the failed start
  // (FailureReason() says more).
  int Start(const RunAsOptions& options, std::string& password);

  bool Active() const { return pid_ > 0 && !status_; }
  pid_t Pid() const { return pid_; }  // the tool's process; the program is its child
  int PidFd() const { return pidFd_.Get(); }

  // Waits for the program (and so the tool) to end, at most timeout when given, collecting what
  // it writes. Nothing when the time-out passed first.
  std::optional<ExitStatus> Wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Hangs up the terminal (the tool passes that on to the program), then SIGTERM and SIGKILL to
  // the tool where we may signal it, and reaps it.
  void Stop(std::chrono::milliseconds timeout = kStopTimeout);

  // What the tool said when the start failed (prompts taken out).
  const std::string& FailureReason() const { return failure_; }
  // The program's output on its terminal, the last keepBytes.
  const std::string& Output() const { return output_; }

 private:
  void Drain(bool block, std::chrono::milliseconds timeout);
  void Keep(const char* data, size_t size);
  void Reap(bool block);
  int Fail(int code, std::string reason);

  pid_t pid_ = 0;
  UniqueFd pidFd_;
  UniqueFd terminal_;
  std::optional<ExitStatus> status_;
  std::string failure_;
  std::string output_;
  size_t keepBytes_ = 16384;
};

// The reason sudo or su gave for a failed start, from what they wrote: the code of the failure
// (kRunAsAuthenticationFailed when the password was refused, kRunAsNotAllowed when the rules do
// not allow the run) and the text without the prompts. passwordSent tells whether the password
// had been written.
int ClassifyRunAsFailure(const std::string& toolText, bool passwordSent);

}  // namespace quorvel::platform
