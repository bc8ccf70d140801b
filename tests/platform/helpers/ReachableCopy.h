#pragma once
// A copy of a helper program that every account can run. Tests run helpers as other accounts,
// and the build folder may sit where those cannot reach it (a checkout in root's home or in a
// private temporary folder). The copies go when the test program ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace quorvel::testing {

class ReachableCopies {
 public:
  static std::string Of(const std::string& program) {
    static ReachableCopies copies;
    std::lock_guard lock(copies.mutex_);
    auto found = copies.paths_.find(program);
    if (found != copies.paths_.end()) return found->second;
    if (copies.folder_.empty()) {
      char pattern[] = "/tmp/quorvel-helpers-XXXXXX";
      if (!::mkdtemp(pattern)) return program;
      copies.folder_ = pattern;
      ::chmod(pattern, 0755);
    }
    std::filesystem::path copy = std::filesystem::path(copies.folder_) / std::filesystem::path(program).filename();
    std::error_code error;
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, error);
    if (error) return program;
    ::chmod(copy.c_str(), 0755);
    return copies.paths_[program] = copy.string();
  }

 private:
  ~ReachableCopies() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  std::mutex mutex_;
  std::string folder_;
  std::map<std::string, std::string> paths_;
};

}  // namespace quorvel::testing
