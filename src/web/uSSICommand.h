#pragma once
// The exec directive's command: the value split into arguments with the Windows command-line
// rules (never through a shell), the program looked up in PATH when named without a folder, run in
// its own process group with the program's environment and current folder, standard input from
// /dev/null and standard output read while it runs. When the time limit passes, the whole process
// group is stopped and the child reaped; a command is never left running behind a page.
#include <chrono>
#include <cstddef>
#include <string>

namespace quorvel {

struct TSSICommandLimits {
  // The page waited in 151 steps of 5 s for its command.
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{151 * 5000};
  static constexpr size_t kDefaultMaxOutputBytes = 1024 * 1024;
  // After the polite signal, the group gets this long before it is killed.
  static constexpr std::chrono::milliseconds kDefaultStopGrace{2000};

  std::chrono::milliseconds TimeLimit = kDefaultTimeLimit;
  size_t MaxOutputBytes = kDefaultMaxOutputBytes;  // output beyond it is read and dropped
  std::chrono::milliseconds StopGrace = kDefaultStopGrace;
};

struct TSSICommandResult {
  bool Started = false;
  int StartError = 0;  // errno value when not started
  bool TimedOut = false;
  std::string Output;
};

TSSICommandResult RunSSICommand(const std::string& commandLine, const TSSICommandLimits& limits);

// What the directive prints: the output, or for a command that could not be started the current
// time in the long time format, a blank and the reason.
std::string SSICommandText(const TSSICommandResult& result);

}  // namespace quorvel
