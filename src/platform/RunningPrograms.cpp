#include "platform/RunningPrograms.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/Paths.h"

namespace quorvel::platform {
namespace {

// argv[0] and argv[1] are all that identify a program or the script an interpreter runs.
constexpr size_t kArgumentsRead = 2;

bool IsNumber(const char* text) {
  if (!*text) return false;
  for (; *text; ++text)
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  return true;
}

std::string ReadLink(const std::string& path) {
  char target[PATH_MAX];
  ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

std::vector<std::string> ReadArguments(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> arguments;
  std::string argument;
  while (arguments.size() < kArgumentsRead && std::getline(in, argument, '\0')) arguments.push_back(argument);
  return arguments;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

ProgramIdentity IdentityOf(const std::string& programPath) {
  ProgramIdentity identity{programPath, programPath};
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(programPath.c_str(), nullptr), &std::free);
  if (resolved) identity.resolvedPath = resolved.get();
  return identity;
}

bool IsInstanceOf(const ProcessFacts& process, const ProgramIdentity& program) {
  std::string name = FileNameOf(program.path);
  std::string resolvedName = FileNameOf(program.resolvedPath);
  auto hasProgramName = [&](const std::string& path) {
    std::string candidate = FileNameOf(path);
    return !candidate.empty() && (candidate == name || candidate == resolvedName);
  };
  if (hasProgramName(process.executable)) return true;
  if (!process.arguments.empty() && hasProgramName(process.arguments[0])) return true;
  return process.arguments.size() > 1 &&
         (process.arguments[1] == program.path || process.arguments[1] == program.resolvedPath);
}

std::vector<pid_t> RunningInstancesOf(const ProgramIdentity& program, pid_t except) {
  std::vector<pid_t> instances;
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return instances;
  uid_t self = ::getuid();
  while (dirent* entry = ::readdir(proc.get())) {
    if (!IsNumber(entry->d_name)) continue;
    std::string folder = std::string("/proc/") + entry->d_name;
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || info.st_uid != self) continue;
    ProcessFacts facts{static_cast<pid_t>(std::atol(entry->d_name)), ReadLink(folder + "/exe"),
                       ReadArguments(folder + "/cmdline")};
    if (facts.pid != except && IsInstanceOf(facts, program)) instances.push_back(facts.pid);
  }
  return instances;
}

}  // namespace quorvel::platform
