#pragma once
// Static files held open for a moment, so a file asked for again and again is not looked up,
// opened, checked and closed on every request.
//
// Soundness: every use checks the open file itself (fstat, no path lookup) and returns that fresh
// answer, so a file changed in place is sent with its current length and content; a file deleted
// or replaced by a rename (its old inode has no name left) is dropped and looked up again. What a
// use cannot see is a name that now leads elsewhere while the old file still has a name (renamed
// away, another put in its place) or a new permission: such a change shows within kLifetime.
// An entry is closed kLifetime after it was opened, by the next use or by Sweep (which the
// server's housekeeping runs at least every half second), so no file, on removable media or
// elsewhere, stays open for longer than about a second.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/UniqueFd.h"

namespace quorvel {

struct TOpenFile {
  platform::UniqueFd Fd;
  std::chrono::steady_clock::time_point Opened;
};

// A use of a cached file: the shared descriptor and what fstat says of it now.
struct TOpenFileUse {
  std::shared_ptr<const TOpenFile> File;
  struct stat Info {};
  explicit operator bool() const { return File != nullptr; }
};

// Safe to use from several threads at once (a cache: its const methods keep it up to date).
class TOpenFileCache {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kLifetime{500};
  static constexpr size_t kMaxEntries = 512;

  // The file opened for path within kLifetime and still linked, else an empty use.
  TOpenFileUse Find(const std::string& path) const;
  // Opens path read-only and non-blocking (a FIFO or device must not hang the caller), checks that
  // it is a regular file and keeps it. Throws std::system_error like open/fstat, or
  // invalid_argument for something that is not a regular file.
  TOpenFileUse Open(const std::string& path) const;
  // Closes the entries older than kLifetime at now.
  void Sweep(TClock::time_point now = TClock::now()) const;
  void Clear() const;
  size_t Count() const;

 private:
  void SweepLocked(TClock::time_point now) const;

  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const TOpenFile>> files_;
};

}  // namespace quorvel
