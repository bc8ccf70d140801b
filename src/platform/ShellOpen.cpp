#include "platform/ShellOpen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "platform/ChildProcess.h"
#include "platform/CommandLine.h"
#include "platform/UniqueFd.h"

namespace quorvel::platform {
namespace {

// xdg-open normally hands the document over and exits at once; its exit code tells whether an
// application was found. An opener still running after this is taken as having succeeded.
constexpr std::chrono::milliseconds kOpenerResultWait{3000};
constexpr size_t kMinimumSchemeLength = 2;  // "c:" is a drive letter, not a URL scheme

bool IsUrl(std::string_view target) {
  size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon < kMinimumSchemeLength) return false;
  if (!std::isalpha(static_cast<unsigned char>(target[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Files on removable media often carry the execute bit whatever they hold, so a program is an
// executable file that also starts like one (an ELF image or a "#!" script).
bool IsProgramFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) return false;
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::array<char, 4> head{};
  if (!file.Valid() || ::read(file.Get(), head.data(), head.size()) < 2) return false;
  return (head[0] == '#' && head[1] == '!') || (head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F');
}

std::string Absolute(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

// Where the target is: relative names are looked for in the working folder, then in ours,
// then (bare names) along PATH. "" when it is nowhere.
std::string LocateTarget(const std::string& target, const std::string& workingFolder) {
  if (target.front() == '/') {
    std::string resolved = ResolveProgram(target);
    return Exists(resolved) ? resolved : "";
  }
  if (!workingFolder.empty()) {
    std::string resolved = ResolveProgram(workingFolder + "/" + target);
    if (Exists(resolved)) return Absolute(resolved);
  }
  std::string resolved = ResolveProgram(target);
  if (Exists(resolved)) return Absolute(resolved);
  if (target.find('/') == std::string::npos) return SearchProgramInPath(target);
  return "";
}

int ShellErrorOf(int code) {
  switch (code) {
    case ENOENT:
      return kShellErrorFileNotFound;
    case ENOTDIR:
      return kShellErrorPathNotFound;
    case ENOMEM:
    case EAGAIN:
      return kShellErrorOutOfMemory;
    case ENOEXEC:
      return kShellErrorBadFormat;
    default:
      return kShellErrorAccessDenied;
  }
}

int RunProgram(const std::string& program, const std::vector<std::string>& arguments, const std::string& workingFolder) {
  ChildProcessOptions options;
  options.program = program;
  options.arguments = arguments;
  options.workingFolder = workingFolder;
  // Opened for the user, who keeps it after we end.
  options.lifetime = ChildLifetime::OutlivesProgram;
  ChildProcess child;
  if (int error = child.Start(options)) return ShellErrorOf(error);
  child.Detach();
  return kShellOpenSuccess;
}

int OpenWithDesktop(const std::string& location) {
  ChildProcessOptions options;
  options.program = SearchProgramInPath("xdg-open");
  options.arguments = {location};
  if (options.program.empty()) {
    options.program = SearchProgramInPath("gio");
    options.arguments = {"open", location};
  }
  if (options.program.empty()) return kShellErrorNoAssociation;
  options.output = StreamMode::Null;
  options.lifetime = ChildLifetime::OutlivesProgram;
  ChildProcess opener;
  if (int error = opener.Start(options)) return ShellErrorOf(error);
  std::optional<ExitStatus> status = opener.Wait(kOpenerResultWait);
  if (!status) {
    opener.Detach();
    return kShellOpenSuccess;
  }
  return status->exited && status->code == 0 ? kShellOpenSuccess : kShellErrorNoAssociation;
}

}  // namespace

int ShellOpenDocument(const std::string& target, std::string_view parameters, const std::string& workingFolder) {
  return ShellOpenDocument(target, SplitArguments(parameters), workingFolder);
}

int ShellOpenDocument(const std::string& target, const std::vector<std::string>& arguments,
                      const std::string& workingFolder) {
  if (target.empty()) return kShellErrorFileNotFound;
  if (IsUrl(target)) return OpenWithDesktop(target);
  std::string location = LocateTarget(target, workingFolder);
  if (location.empty()) return kShellErrorFileNotFound;
  if (IsProgramFile(location)) return RunProgram(location, arguments, workingFolder);
  return OpenWithDesktop(location);
}

}  // namespace quorvel::platform
