/*
 * Writes a secret into a newly made file and, when the object is replaced or destroyed, overwrites
 * the file's bytes with zeros before unlinking it; path_ and size_ record what Remove must clean
 * up.
 */
#include "platform/PrivateFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string.h>

#include "platform/UniqueFd.h"

namespace quorvel::platform {

int PrivateFile::Create(const std::string& path, const std::string& text) {
  // Any file this object already holds is wiped and removed first, so one object owns at most one
  // file.
  Remove();
  // O_EXCL fails with EEXIST when path already exists and O_NOFOLLOW refuses a symbolic link, so
  // the text only goes into a file made by this call.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.Valid()) return errno;
  path_ = path;
  // write may take fewer bytes than asked; the loop resumes from done until all are written and
  // retries on EINTR.
  for (size_t done = 0; done < text.size();) {
    ssize_t put = ::write(file.Get(), text.data() + done, text.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      // Closed before Remove reopens and unlinks the file.
      file.Reset();
      Remove();
      return error;
    }
    done += static_cast<size_t>(put);
  }
  size_ = text.size();
  return 0;
}

void PrivateFile::Remove() {
  if (path_.empty()) return;
  // The secret should not stay readable in the file system's free blocks any longer than needed.
  UniqueFd file(::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.Valid() && size_ > 0) {
    // As many zeros as Create wrote; when the open fails or size_ is zero, Remove goes straight to
    // unlinking.
    std::string zeros(size_, '\0');
    [[maybe_unused]] ssize_t put = ::write(file.Get(), zeros.data(), zeros.size());
  }
  ::unlink(path_.c_str());
  path_.clear();
  size_ = 0;
}

void WipeString(std::string& text) {
  ::explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace quorvel::platform
