/*
 * Splits a command text into program and parameters and hands them to the platform's shell-open
 * call, with the program's folder as working folder when the program is a file that exists.
 */
#include "app/uShellOpen.h"

#include "platform/Paths.h"
#include "platform/ShellOpen.h"
#include "platform/Strings.h"

namespace quorvel {

// "/opt/a b/run" -y gives program /opt/a b/run and parameters -y; run -y -z gives run and "-y -z";
// an unclosed quote makes the rest of the text the program, with no parameters.
TShellCommand SplitShellCommand(const std::string& command) {
  TShellCommand result;
  if (!command.empty() && command.front() == '"') {
    size_t close = command.find('"', 1);
    result.Program = close == std::string::npos ? command.substr(1) : command.substr(1, close - 1);
    result.Parameters = close == std::string::npos ? "" : command.substr(close + 1);
  } else {
    size_t blank = command.find(' ');
    result.Program = command.substr(0, blank);
    result.Parameters = blank == std::string::npos ? "" : command.substr(blank + 1);
  }
  result.Program = Trim(result.Program);
  result.Parameters = Trim(result.Parameters);
  return result;
}

void ShellOpen(const std::string& command) {
  TShellCommand parts = SplitShellCommand(command);
  std::string program = platform::ToNativePath(parts.Program);
  // A name that is not an existing file gets an empty working folder.
  std::string workingFolder = platform::FileExists(program) ? platform::FolderOf(platform::MakeAbsolute(program)) : "";
  platform::ShellOpenDocument(program, parts.Parameters, workingFolder);
}

}  // namespace quorvel
