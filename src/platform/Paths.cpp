/*
 * Path helpers that work mostly on strings, plus stat-based existence checks. The program's own
 * path comes from /proc/self/exe unless a test override is set; the override sits behind a mutex
 * so tests can swap it while other threads read it. Trailing-delimiter handling keeps the root as
 * "/" throughout.
 */
#include "platform/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>

namespace quorvel::platform {
namespace {

constexpr char kDelimiter = '/';
constexpr const char* kSelfExe = "/proc/self/exe";

// Function-local statics are built on first use, whatever the order of static initialisation.
std::mutex& ProgramPathMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& ProgramPathOverride() {
  static std::string path;
  return path;
}

bool StatPath(std::string_view path, struct stat& info) {
  if (path.empty()) return false;
  return ::stat(std::string(path).c_str(), &info) == 0;
}

}  // namespace

std::string ProgramPath() {
  {
    std::lock_guard lock(ProgramPathMutex());
    // The override is copied out while the lock is held.
    if (!ProgramPathOverride().empty()) return ProgramPathOverride();
  }
  std::error_code error;
  auto target = std::filesystem::read_symlink(kSelfExe, error);
  // When the link cannot be read (no /proc, for example) the result is "", and ProgramFolder then
  // gives "" too, because FolderOf finds no "/".
  return error ? std::string() : target.string();
}

std::string ProgramFolder() { return FolderOf(ProgramPath()); }

void SetProgramPathForTesting(std::string path) {
  std::lock_guard lock(ProgramPathMutex());
  ProgramPathOverride() = std::move(path);
}

std::string ToNativePath(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c == '\\') c = kDelimiter;
  return result;
}

std::string IncludeTrailingDelimiter(std::string_view path) {
  std::string result(path);
  if (!result.empty() && result.back() != kDelimiter) result.push_back(kDelimiter);
  return result;
}

std::string ExcludeTrailingDelimiter(std::string_view path) {
  while (path.size() > 1 && path.back() == kDelimiter) path.remove_suffix(1);
  return std::string(path);
}

std::string MakeAbsolute(std::string_view path) {
  if (path.empty()) return {};
  // Absolute paths do not need the current directory, so they still work when it cannot be read.
  if (path.front() == kDelimiter) return MakeAbsoluteTo(path, "/");
  std::error_code error;
  auto current = std::filesystem::current_path(error);
  if (error) return {};
  return MakeAbsoluteTo(path, current.string());
}

std::string MakeAbsoluteTo(std::string_view path, std::string_view base) {
  if (path.empty()) return {};
  std::filesystem::path result(path);
  // Example: "b/../c" with base "/x" becomes "/x/b/../c" and normalises to "/x/c".
  if (result.is_relative()) result = std::filesystem::path(base) / result;
  return result.lexically_normal().string();
}

std::string LongPath(std::string_view path) {
  // An empty or missing path gives "", because StatPath rejects "" and a failed stat rejects the
  // rest.
  std::string absolute = ExcludeTrailingDelimiter(MakeAbsolute(path));
  struct stat info {};
  return StatPath(absolute, info) ? absolute : std::string();
}

bool FileExists(std::string_view path) {
  struct stat info {};
  return StatPath(path, info) && !S_ISDIR(info.st_mode);
}

bool DirectoryExists(std::string_view path) {
  struct stat info {};
  return StatPath(path, info) && S_ISDIR(info.st_mode);
}

// FileExists comes first, so a folder never counts as a writable file.
bool FileWritable(const std::string& path) { return FileExists(path) && ::access(path.c_str(), R_OK | W_OK) == 0; }

bool ForceDirectories(std::string_view path) {
  if (path.empty()) return false;
  std::error_code error;
  // The error code is not checked; the result is judged by DirectoryExists, so an existing folder
  // counts as success and an existing file at path as failure.
  std::filesystem::create_directories(std::filesystem::path(path), error);
  return DirectoryExists(path);
}

std::string FileNameOf(std::string_view path) {
  size_t slash = path.rfind(kDelimiter);
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string FolderOf(std::string_view path) {
  size_t slash = path.rfind(kDelimiter);
  if (slash == std::string_view::npos) return {};
  // A slash only at index 0 means the parent is the root.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace quorvel::platform
