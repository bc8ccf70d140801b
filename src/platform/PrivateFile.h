#pragma once
// A file only its owner can read, for a secret a helper program must be given (a password in an
// options file): made with mode 0600 from the start, never readable by others for a moment, and
// overwritten and removed when the owner goes.
#include <string>

namespace quorvel::platform {

class PrivateFile {
 public:
  PrivateFile() = default;
  ~PrivateFile() { Remove(); }
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;

  // Creates path (which must not exist yet) holding text; 0 or the errno value of the failure.
  int Create(const std::string& path, const std::string& text);
  void Remove();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  size_t size_ = 0;
};

// Overwrites a string's bytes before it is let go, so a secret does not linger in freed memory.
void WipeString(std::string& text);

}  // namespace quorvel::platform
