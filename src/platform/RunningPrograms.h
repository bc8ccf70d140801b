#pragma once
// Whether another copy of a program runs for this user: a browser started while one of its
// instances runs hands the page to that instance and ends at once. Copies are recognised by
// the program they finally run, not by the name of the launcher that started them: a link
// (x-www-browser), an `env` or launcher script that execs the real program, a Flatpak or snap
// launcher each lead to what /proc shows of a running instance.
#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvel::platform {

// What /proc tells about one process.
struct ProcessFacts {
  pid_t pid = 0;
  std::string executable;               // target of /proc/<pid>/exe
  std::vector<std::string> arguments;   // the first arguments of /proc/<pid>/cmdline
  std::string sandboxApp;               // the Flatpak application it belongs to ("" outside one)
};

struct ProgramIdentity {
  std::string path;          // as it is started
  std::string resolvedPath;  // through links
  // The program it finally runs (through links, `env` and launcher scripts that exec it); a
  // script when no exec leads further, "" when it cannot be known (Flatpak, snap).
  std::string executable;
  std::string sandboxApp;  // "flatpak run <app>": the application id
  std::string snapName;    // /snap/bin/<name>[.<app>]: the snap
};

// arguments: what the program is started with (they name the program behind `env` and the
// application behind `flatpak run`).
ProgramIdentity IdentityOf(const std::string& programPath, const std::vector<std::string>& arguments = {});

// The program a launcher script execs, by the script's own words: its first `exec` line whose
// program (after `-a name`, with the script's plain assignments and its own folder filled in)
// is an existing file; "" when there is none or it is an interpreter running something else.
std::string ProgramExecutedByScript(const std::string& scriptPath);

// A process is an instance when its executable is the program's final executable, when an
// interpreter runs the program's script (argv[1]), or when it runs inside the program's
// Flatpak application or snap.
bool IsInstanceOf(const ProcessFacts& process, const ProgramIdentity& program);

// Processes of this user that are instances of program, except the process `except`.
std::vector<pid_t> RunningInstancesOf(const ProgramIdentity& program, pid_t except);

}  // namespace quorvel::platform
