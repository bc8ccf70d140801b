#include "web/uRewriteRulesFile.h"

#include <sys/stat.h>

#include <utility>

#include "platform/Paths.h"
#include "platform/Strings.h"

namespace quorvel {

void TRewriteRulesFile::SetPath(std::string path) {
  path_ = std::move(path);
  name_ = platform::FileNameOf(path_);
}

bool TRewriteRulesFile::Is(const std::string& file) const {
  if (name_.empty() || !SameText(platform::FileNameOf(file), name_)) return false;
  struct stat rules{};
  struct stat asked{};
  // The same file on disk: a path that reaches it another way (an alias, a linked folder) is it too.
  return ::stat(path_.c_str(), &rules) == 0 && ::stat(file.c_str(), &asked) == 0 && rules.st_dev == asked.st_dev &&
         rules.st_ino == asked.st_ino;
}

}  // namespace quorvel
