/*
 * Turns Windows-style command-line text into argument vectors, quotes single arguments back into
 * that form, and maps program names onto files that exist. SplitCommandLine reads the program name
 * with its own simpler quote rules, then it and SplitArguments both hand the rest to
 * AppendArguments, which alternates SkipBlanks and ReadArgument until the text ends.
 * ResolveProgram, SearchProgram and IsRunnableProgram look at the file system through stat and
 * access; SearchProgramInPath takes PATH from ProcessEnvironment.
 */
#include "platform/CommandLine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "platform/ProcessEnvironment.h"
#include "platform/Strings.h"

namespace quorvel::platform {
namespace {

constexpr std::array<std::string_view, 3> kWindowsProgramExtensions = {".exe", ".bat", ".cmd"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

size_t SkipBlanks(std::string_view text, size_t pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos;
}

// Reads one argument starting at pos (not a blank); returns the position after it.
size_t ReadArgument(std::string_view text, size_t pos, std::string& argument) {
  // Quoting lasts for one argument only; a blank or tab inside quotes is kept as text.
  bool inQuotes = false;
  while (pos < text.size()) {
    char c = text[pos];
    if (IsBlank(c) && !inQuotes) break;
    if (c == '\\') {
      size_t end = pos;
      while (end < text.size() && text[end] == '\\') ++end;
      size_t count = end - pos;
      // Traced: the text a\\\"b is a run of three backslashes then a quote, which gives one
      // backslash and a literal quote, so a\"b.
      if (end < text.size() && text[end] == '"') {
        argument.append(count / 2, '\\');
        if (count % 2 == 1) {
          argument += '"';
          pos = end + 1;
          continue;
        }
        // Traced: \\" gives one backslash, and the quote then toggles quoting instead of being
        // kept.
        pos = end;  // the quote after an even run is handled as a quote below
        c = '"';
      } else {
        argument.append(count, '\\');
        pos = end;
        continue;
      }
    }
    if (c == '"') {
      // Traced: "a""b" opens quoting, keeps a, reads the doubled quote as a literal quote, keeps
      // b, then closes, giving a"b.
      if (inQuotes && pos + 1 < text.size() && text[pos + 1] == '"') {
        argument += '"';
        pos += 2;
      } else {
        inQuotes = !inQuotes;
        ++pos;
      }
      continue;
    }
    argument += c;
    ++pos;
  }
  return pos;
}

void AppendArguments(std::string_view text, size_t pos, std::vector<std::string>& result) {
  // "" alone toggles quoting twice and pushes an empty string. Trailing blanks add nothing,
  // because the loop tests pos only after skipping them.
  for (pos = SkipBlanks(text, pos); pos < text.size(); pos = SkipBlanks(text, pos)) {
    std::string argument;
    pos = ReadArgument(text, pos, argument);
    result.push_back(std::move(argument));
  }
}

bool IsExistingFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool IsExecutableFile(const std::string& path) {
  return IsExistingFile(path) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view text) {
  std::vector<std::string> result;
  size_t pos = SkipBlanks(text, 0);
  if (pos >= text.size()) return result;
  std::string program;
  bool inQuotes = false;
  // Traced: "dir one/x.exe" -v gives dir one/x.exe as the program name, then -v.
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '"') {
      inQuotes = !inQuotes;
      continue;
    }
    if (IsBlank(c) && !inQuotes) break;
    program += c;
  }
  // The program is pushed even when empty, so "" gives one empty element.
  result.push_back(std::move(program));
  AppendArguments(text, pos, result);
  return result;
}

std::vector<std::string> SplitArguments(std::string_view text) {
  std::vector<std::string> result;
  AppendArguments(text, 0, result);
  return result;
}

std::string QuoteArgument(std::string_view argument) {
  // An empty argument still becomes "", so it is not lost on the way back.
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos) return std::string(argument);
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes in front of a quote are doubled, and the quote itself escaped.
    if (c == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  // Backslashes in front of the closing quote are doubled too.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::string ResolveProgram(const std::string& path) {
  if (IsExistingFile(path)) return path;
  for (std::string_view extension : kWindowsProgramExtensions) {
    if (!EndsWithNoCase(path, extension)) continue;
    std::string stem = path.substr(0, path.size() - extension.size());
    if (IsExistingFile(stem)) return stem;
    if (IsExistingFile(stem + ".sh")) return stem + ".sh";
    // Only the first extension that matches is tried; tools/run.bat, when missing, tries tools/run
    // and then tools/run.sh.
    break;
  }
  return path;
}

std::string SearchProgram(const std::string& name, std::string_view searchPath) {
  if (name.empty()) return "";
  // Such a name is returned even when it is missing or cannot be executed.
  if (name.find('/') != std::string::npos) return ResolveProgram(name);
  for (const std::string& folder : SplitString(searchPath, ':')) {
    if (folder.empty()) continue;
    std::string candidate = ResolveProgram(folder.back() == '/' ? folder + name : folder + "/" + name);
    // A candidate that exists but is not executable does not end the search; the next folder is
    // tried.
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

std::string SearchProgramInPath(const std::string& name) {
  // Without PATH the search path is empty, so any bare name gives "".
  return SearchProgram(name, ProcessEnvironment::Instance().Get("PATH").value_or(""));
}

bool IsRunnableProgram(const std::string& path) { return IsExecutableFile(path); }

}  // namespace quorvel::platform
