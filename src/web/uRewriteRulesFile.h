#pragma once
// The rewrite rules file is the site's configuration, never one of its documents: it is refused
// whichever URL, alias, letter case or linked folder leads to it, whether or not the engine is on.
#include <string>

namespace quorvel {

class TRewriteRulesFile {
 public:
  // path: [WebServer] RewriteEngine.FileName, expanded. Set at start, read-only afterwards.
  void SetPath(std::string path);
  const std::string& Path() const { return path_; }

  // True when file is the rules file on disk (the same file, not only the same name). Only a file
  // of the same name (ASCII case ignored) is looked at on disk, so most requests cost a compare.
  bool Is(const std::string& file) const;

 private:
  std::string path_;
  std::string name_;
};

}  // namespace quorvel
