#include "web/uOpenFileCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "platform/CoarseClock.h"
#include "platform/RegularFile.h"

namespace quorvel {
namespace {

bool Expired(const TOpenFile& file, TOpenFileCache::TClock::time_point now) {
  return now - file.Opened >= TOpenFileCache::kLifetime;
}

bool SameVersion(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size && platform::SameFileTime(a.st_mtim, b.st_mtim) &&
         platform::SameFileTime(a.st_ctim, b.st_ctim);
}

// The change time cannot be set by a program, only moved to the present by a change.
bool Settled(const struct stat& info) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto age = std::chrono::seconds(now.tv_sec - info.st_ctim.tv_sec) +
                   std::chrono::nanoseconds(now.tv_nsec - info.st_ctim.tv_nsec);
  return age > TOpenFileCache::kSettleTime;
}

// The content held for this version, under the cache's lock.
std::shared_ptr<const std::string> HeldContent(const TOpenFile& file, const struct stat& info) {
  return file.Content && SameVersion(file.ContentOf, info) ? file.Content : nullptr;
}

}  // namespace

TOpenFileUse TOpenFileCache::Find(const std::string& path) const {
  TOpenFileUse use;
  const TClock::time_point now = platform::CoarseSteadyNow();
  {
    std::lock_guard lock(mutex_);
    const auto found = files_.find(path);
    if (found == files_.end()) return use;
    use.File = found->second;
    if (Expired(*use.File, now)) {
      files_.erase(found);
    } else if (use.File->CheckedAt == now) {
      use.Info = use.File->Checked;
      use.Content = HeldContent(*use.File, use.Info);
      return use;
    }
  }
  // Past its life: closed (outside the lock) and looked up again.
  if (Expired(*use.File, now)) return {};
  // Deleted or replaced (no name left), or no longer a regular file: look the path up again.
  if (::fstat(use.File->Fd.Get(), &use.Info) != 0 || use.Info.st_nlink == 0 || !S_ISREG(use.Info.st_mode)) {
    std::lock_guard lock(mutex_);
    const auto found = files_.find(path);
    if (found != files_.end() && found->second == use.File) files_.erase(found);
    return {};
  }
  std::lock_guard lock(mutex_);
  use.File->Checked = use.Info;
  use.File->CheckedAt = now;
  use.Content = HeldContent(*use.File, use.Info);
  return use;
}

std::shared_ptr<const std::string> TOpenFileCache::Content(const TOpenFileUse& use) const {
  if (!use.File || use.Content) return use.Content;
  if (use.Info.st_size > kMaxContentBytes || !Settled(use.Info)) return nullptr;
  {
    std::lock_guard lock(mutex_);
    if (auto held = HeldContent(*use.File, use.Info)) return held;
  }
  const size_t size = static_cast<size_t>(use.Info.st_size);
  auto content = std::make_shared<std::string>(size, '\0');
  size_t have = 0;
  while (have < size) {
    const ssize_t got = ::pread(use.File->Fd.Get(), content->data() + have, size - have, static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return nullptr;
    have += static_cast<size_t>(got);
  }
  // Bytes of a change made between the fstat and the read are kept under the older version; that
  // change moved the change time, so the next use's fstat no longer matches and reads again.
  std::lock_guard lock(mutex_);
  use.File->Content = content;
  use.File->ContentOf = use.Info;
  return content;
}

TOpenFileUse TOpenFileCache::Open(const std::string& path) const {
  platform::RegularFile opened = platform::OpenRegularFile(path);
  auto file = std::make_shared<TOpenFile>();
  file->Fd = std::move(opened.Fd);
  TOpenFileUse use;
  use.Info = opened.Info;
  file->Opened = platform::CoarseSteadyNow();
  file->Checked = use.Info;
  file->CheckedAt = file->Opened;
  use.File = file;
  std::lock_guard lock(mutex_);
  if (files_.size() >= kMaxEntries) SweepLocked(file->Opened);
  if (files_.size() < kMaxEntries) files_[path] = std::move(file);
  return use;
}

void TOpenFileCache::Sweep(TClock::time_point now) const {
  // The descriptors close outside the lock, once no request holds them any more.
  std::unordered_map<std::string, std::shared_ptr<const TOpenFile>> expired;
  {
    std::lock_guard lock(mutex_);
    for (auto it = files_.begin(); it != files_.end();) {
      if (Expired(*it->second, now)) {
        expired.insert(files_.extract(it++));
      } else {
        ++it;
      }
    }
  }
}

void TOpenFileCache::SweepLocked(TClock::time_point now) const {
  std::erase_if(files_, [now](const auto& entry) { return Expired(*entry.second, now); });
}

void TOpenFileCache::Clear() const {
  std::lock_guard lock(mutex_);
  files_.clear();
}

size_t TOpenFileCache::Count() const {
  std::lock_guard lock(mutex_);
  return files_.size();
}

}  // namespace quorvel
