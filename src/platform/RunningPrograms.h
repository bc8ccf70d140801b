#pragma once
// Whether another copy of a program runs for this user: a browser started while one of its
// instances runs hands the page to that instance and ends at once.
#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvel::platform {

// What /proc tells about one process.
struct ProcessFacts {
  pid_t pid = 0;
  std::string executable;               // target of /proc/<pid>/exe
  std::vector<std::string> arguments;   // the first arguments of /proc/<pid>/cmdline
};

// Names under which program may show up: its own path and file name, and those of the file it
// resolves to (a link such as x-www-browser).
struct ProgramIdentity {
  std::string path;
  std::string resolvedPath;
};

ProgramIdentity IdentityOf(const std::string& programPath);

// A process is an instance when its executable or argv[0] has the program's file name (either
// form), or when argv[1] is the program's path (a script run by its interpreter).
bool IsInstanceOf(const ProcessFacts& process, const ProgramIdentity& program);

// Processes of this user that are instances of program, except the process `except`.
std::vector<pid_t> RunningInstancesOf(const ProgramIdentity& program, pid_t except);

}  // namespace quorvel::platform
