#pragma once
// Opening a document, a folder, a URL or a program the way a desktop shell does: programs run
// directly with their arguments, everything else goes to the desktop's opener (xdg-open, else
// "gio open"). Arguments always travel as a list; no shell is involved.
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

// Results keep the shell's convention: a value above kShellOpenErrorLimit means success, a
// value at or below it is an error number for the "shellexecute_error_" messages.
inline constexpr int kShellOpenErrorLimit = 32;
inline constexpr int kShellOpenSuccess = 42;
inline constexpr int kShellErrorFileNotFound = 2;
inline constexpr int kShellErrorPathNotFound = 3;
inline constexpr int kShellErrorAccessDenied = 5;
inline constexpr int kShellErrorOutOfMemory = 8;
inline constexpr int kShellErrorBadFormat = 11;
inline constexpr int kShellErrorNoAssociation = 31;

// target: a program, a document, a folder or a URL ("scheme:..."). parameters: argument text for
// a program, split with the C runtime rules (ignored for anything else). workingFolder: where a
// program starts and where a relative target is looked for first; empty means our own folder.
int ShellOpenDocument(const std::string& target, std::string_view parameters = "", const std::string& workingFolder = "");

// The same with the program's arguments already as a list.
int ShellOpenDocument(const std::string& target, const std::vector<std::string>& arguments,
                      const std::string& workingFolder = "");

}  // namespace quorvel::platform
