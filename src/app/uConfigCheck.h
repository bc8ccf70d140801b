#pragma once
// "quorvel --check": reads the project's configuration exactly as a start would (the same
// reader, defaults and variable expansion) and reports, without starting anything, what would
// go wrong: unknown sections and keys, values that fall back to their default, files, folders
// and programs that are missing, fixed ports that are taken, and settings that contradict each
// other. The known keys are the ones the readers ask for, so the check cannot drift from them.
#include <iosfwd>
#include <string>
#include <vector>

namespace quorvel {

struct TConfigFinding {
  int line = 0;  // 0: the file says nothing there (a default is at fault)
  std::string section;
  std::string key;
  std::string text;
};

// Every finding for the configuration file at iniPath, in file order. Throws std::runtime_error
// when the file is missing or cannot be read.
std::vector<TConfigFinding> CheckConfiguration(const std::string& iniPath);

// "FILE:LINE: [Section] Key: text"; the line is left out when it is 0, the key when empty.
std::string FormatFinding(const std::string& file, const TConfigFinding& finding);

// The whole command: findings, then a summary line. Exit code 0 when clean, 1 otherwise (and 1
// when the file cannot be read).
int RunConfigCheck(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

// Whether the command line asks for the check ("--check").
bool AsksForConfigCheck(const std::vector<std::string>& arguments);

}  // namespace quorvel
