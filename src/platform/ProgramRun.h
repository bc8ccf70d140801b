#pragma once
// Running a helper program to its end and keeping what it wrote: the set-up and administration
// tools of the engines, whose own words are what the user needs when they fail.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/ChildProcess.h"

namespace quorvel::platform {

struct ProgramRunResult {
  int startError = 0;                 // errno of a failed start; then nothing else is set
  std::optional<ExitStatus> status;   // nothing: stopped at the time-out
  std::string output;                 // standard output and error as they came, the last bytes only
};

// Starts the program (its output and error streams on pipes, whatever options say), collects what
// it writes, and waits for its end. Past the time-out it is stopped (SIGTERM, then SIGKILL).
ProgramRunResult RunProgram(ChildProcessOptions options, std::chrono::milliseconds timeout, size_t keepBytes = 16384);

// "exited with code 1", "ended by signal 9", "did not end within the time allowed".
std::string DescribeProgramEnd(const ProgramRunResult& result);

}  // namespace quorvel::platform
