#pragma once
// Command lines written the Windows way (configuration values, engine parameters) become argv
// here, and program names written with a Windows extension are found under their Linux names.
// No command line is ever handed to a shell.
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

// Splits a whole command line with the C runtime's rules: argv[0] ends at the first blank or tab
// outside quotes (quotes toggle quoting and are dropped, backslashes are plain); every later
// argument follows the argument rules of SplitArguments. Leading blanks are skipped.
std::vector<std::string> SplitCommandLine(std::string_view text);

// Splits argument text (no program name in front) with the C runtime's argument rules:
// 2n backslashes before a quote give n backslashes and the quote opens or closes quoting,
// 2n+1 backslashes before a quote give n backslashes and a literal quote, backslashes elsewhere
// are literal, a doubled quote inside quotes is a literal quote, "" alone is an empty argument.
std::vector<std::string> SplitArguments(std::string_view text);

// Quotes one argument so that SplitArguments gives it back unchanged.
std::string QuoteArgument(std::string_view argument);

// Configuration names programs as "X.exe", "X.bat" or "X.cmd". When that file does not exist,
// "X" and then "X.sh" beside it are tried; the first that exists is returned, otherwise path.
std::string ResolveProgram(const std::string& path);

// A program name without "/" is looked up in the folders of searchPath (":"-separated, empty
// entries skipped) with ResolveProgram applied in each; the first executable file wins. A name
// with "/" only goes through ResolveProgram. Returns "" when a bare name is found nowhere.
std::string SearchProgram(const std::string& name, std::string_view searchPath);

// SearchProgram with the PATH of the program's environment table.
std::string SearchProgramInPath(const std::string& name);

// An existing file, not a folder, that this user may execute.
bool IsRunnableProgram(const std::string& path);

}  // namespace quorvel::platform
