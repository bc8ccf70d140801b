#pragma once
// Opening a configured command "through the shell": the program and its parameters are split off
// the command text and the program is opened with the desktop's default handler, never by /bin/sh.
#include <string>

namespace quorvel {

struct TShellCommand {
  std::string Program;
  std::string Parameters;
};

// A leading double quote delimits the program; otherwise the first blank does. Both parts trimmed.
TShellCommand SplitShellCommand(const std::string& command);
void ShellOpen(const std::string& command);

}  // namespace quorvel
