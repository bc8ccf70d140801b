/*
 * Turns the bytes of hand-written text files into UTF-8. ReadTextFile reads a file in fixed
 * chunks, up to kMaxTextFileBytes, and passes the bytes to DecodeText. DecodeText drops a UTF-8
 * byte-order mark, then keeps the rest if it is valid UTF-8 and otherwise converts it with
 * Cp1252ToUtf8. The iconv handle and the descriptor are wrapped so they are closed when their
 * scope ends, including when an exception is thrown.
 */
#include "platform/TextEncoding.h"

#include <fcntl.h>
#include <glib.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace quorvel::platform {
namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
constexpr size_t kReadChunkBytes = 16 * 1024;

class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : handle_(iconv_open(to, from)) {
    if (handle_ == reinterpret_cast<iconv_t>(-1))
      throw std::runtime_error(std::string("Text conversion from ") + from + " is not available");
  }
  ~IconvHandle() { iconv_close(handle_); }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  iconv_t Get() const { return handle_; }

 private:
  iconv_t handle_;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void ThrowReadError(const std::string& path, int error) {
  throw std::runtime_error("Cannot read file " + path + ": " + std::system_category().message(error));
}

void AppendLatin1CodePoint(std::string& out, unsigned char byte) {
  // Writes the byte's own number as a two-byte UTF-8 sequence. For example, 0x81 becomes 0xC2
  // 0x81.
  out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
  out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) { return g_utf8_validate_len(bytes.data(), bytes.size(), nullptr) != FALSE; }

std::string Cp1252ToUtf8(std::string_view bytes) {
  IconvHandle converter("UTF-8", "WINDOWS-1252");
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  // iconv takes a non-const char** for its input but does not write through it.
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char buffer[4096];
  while (inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof(buffer);
    size_t result = iconv(converter.Get(), &in, &inLeft, &outPtr, &outLeft);
    // iconv advances the pointers even when it fails, so whatever it has converted is kept before
    // the error is looked at.
    out.append(buffer, static_cast<size_t>(outPtr - buffer));
    if (result != static_cast<size_t>(-1)) break;
    // On EILSEQ, the byte at in could not be mapped, so it is emitted as a code point and skipped.
    // On E2BIG, the buffer is full and the loop goes round with an empty buffer.
    if (errno == EILSEQ) {
      AppendLatin1CodePoint(out, static_cast<unsigned char>(*in));
      ++in;
      --inLeft;
    } else if (errno != E2BIG) {
      throw std::runtime_error("Text conversion from WINDOWS-1252 failed: " + std::system_category().message(errno));
    }
  }
  return out;
}

std::string DecodeText(std::string_view bytes) {
  if (bytes.starts_with(kUtf8ByteOrderMark)) bytes.remove_prefix(kUtf8ByteOrderMark.size());
  if (IsValidUtf8(bytes)) return std::string(bytes);
  return Cp1252ToUtf8(bytes);
}

std::optional<std::string> ReadTextFile(const std::string& path) {
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) {
    // A missing file, or a path component that is not a directory, means the file does not exist.
    // Every other failure throws.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    ThrowReadError(path, errno);
  }
  struct stat info {};
  if (fstat(file.Get(), &info) != 0) ThrowReadError(path, errno);
  // Opening a directory read-only succeeds, so it has to be refused here.
  if (S_ISDIR(info.st_mode)) ThrowReadError(path, EISDIR);

  std::string bytes;
  char chunk[kReadChunkBytes];
  for (;;) {
    ssize_t count = read(file.Get(), chunk, sizeof(chunk));
    if (count < 0) {
      if (errno == EINTR) continue;
      ThrowReadError(path, errno);
    }
    if (count == 0) break;
    // The limit is checked before appending, so the buffer never grows past it.
    if (bytes.size() + static_cast<size_t>(count) > kMaxTextFileBytes) ThrowReadError(path, EFBIG);
    bytes.append(chunk, static_cast<size_t>(count));
  }
  return DecodeText(bytes);
}

}  // namespace quorvel::platform
