#pragma once
// The program's own environment table. Published variables, [EnvVars] and the PATH prefix go
// here instead of setenv (which is unsafe once threads run); every child process receives a
// snapshot of this table as its envp.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::platform {

class ProcessEnvironment {
 public:
  // The table of this process, filled from environ on first use.
  static ProcessEnvironment& Instance();

  explicit ProcessEnvironment(char** initial = nullptr);

  std::optional<std::string> Get(std::string_view name) const;
  // Replaces the value in place when the name exists (names are case-sensitive, as on POSIX).
  void Set(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  // Entries in their order of first appearance.
  std::vector<std::pair<std::string, std::string>> Entries() const;
  // "NAME=value" strings for a child's envp.
  std::vector<std::string> Snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Holds a Snapshot() and the null-terminated pointer array that exec functions expect.
class EnvironmentBlock {
 public:
  explicit EnvironmentBlock(std::vector<std::string> entries);
  char* const* Data() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace quorvel::platform
