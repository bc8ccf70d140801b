/*
 * Opens a path read-only with O_NONBLOCK and accepts it only when fstat shows a regular file. One
 * form returns an errno value and the other throws.
 */
#include "platform/RegularFile.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace quorvel::platform {

int OpenRegularFile(const std::string& path, RegularFile& file) noexcept {
  file.Fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.Fd.Valid()) return errno;
  if (::fstat(file.Fd.Get(), &file.Info) != 0) return errno;
  return S_ISREG(file.Info.st_mode) ? 0 : EINVAL;
}

RegularFile OpenRegularFile(const std::string& path) {
  RegularFile file;
  const int error = OpenRegularFile(path, file);
  // EINVAL with an open descriptor means the file opened but is not regular; an EINVAL from open
  // itself gets the generic message.
  if (error == EINVAL && file.Fd.Valid())
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), path + " is not a regular file");
  if (error != 0) throw std::system_error(error, std::generic_category(), "Cannot open " + path);
  return file;
}

}  // namespace quorvel::platform
