#pragma once
// Static files held open for a moment, so a file asked for again and again is not looked up,
// opened, checked and closed on every request.
//
// Soundness: uses check the open file itself (fstat, no path lookup), at most once per tick of the
// kernel's coarse clock (1-4 ms) - a busy site asks for the same file thousands of times a second,
// and that one call per request cost a tenth of serving it. So a file changed in place is sent
// with its current length and content from the next tick on; a file deleted or replaced by a
// rename (its old inode has no name left) is dropped and looked up again, at the latest a tick
// after the change (until then the old file goes out whole, as it would have a moment earlier).
// What a use cannot see is a name that now leads elsewhere while the old file still has a name
// (renamed away, another put in its place) or a new permission: such a change shows within
// kLifetime.
// A small file's bytes are kept with it once its last change is kSettleTime old, and given out
// only while fstat still shows that version (inode, size, modification and change times): a
// write sets the change time to the present, so a later change is seen, at the latest a tick
// after it. A change within the same step of the file system's clock as the read (2 s on FAT
// media) could keep the times as they were, which the settle time rules out. Writes through a
// shared mapping to a page already dirty move no time: they show when the entry is next opened,
// within kLifetime, as a file replaced under its name does.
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
  // The last check (guarded by the cache's lock): its coarse-clock time and what fstat said.
  mutable std::chrono::steady_clock::time_point CheckedAt{};
  mutable struct stat Checked {};
  // A small file's bytes and the version they were read from (guarded by the cache's lock).
  mutable std::shared_ptr<const std::string> Content;
  mutable struct stat ContentOf {};
};

// A use of a cached file: the shared descriptor and what fstat says of it now.
struct TOpenFileUse {
  std::shared_ptr<const TOpenFile> File;
  struct stat Info {};
  // The file's bytes when the cache holds them for this version, else null.
  std::shared_ptr<const std::string> Content;
  explicit operator bool() const { return File != nullptr; }
};

// Safe to use from several threads at once (a cache: its const methods keep it up to date).
class TOpenFileCache {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kLifetime{500};
  static constexpr size_t kMaxEntries = 512;
  // Files up to this size are kept in memory as well (at most kMaxEntries of them).
  static constexpr off_t kMaxContentBytes = 16 * 1024;
  static constexpr std::chrono::seconds kSettleTime{3};

  // The file opened for path within kLifetime and still linked (as of this clock tick), else an
  // empty use.
  TOpenFileUse Find(const std::string& path) const;
  // Opens path read-only and non-blocking (a FIFO or device must not hang the caller), checks that
  // it is a regular file and keeps it. Throws std::system_error like open/fstat, or
  // invalid_argument for something that is not a regular file.
  TOpenFileUse Open(const std::string& path) const;
  // The bytes of use's file when it is small and settled: read once, then shared by the uses of
  // the same version; null otherwise, or when the file changed while it was read (the caller then
  // reads the descriptor).
  std::shared_ptr<const std::string> Content(const TOpenFileUse& use) const;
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
