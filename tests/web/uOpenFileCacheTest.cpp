/*
 * Exercises TOpenFileCache, which keeps opened descriptors of regular files by path. Each lookup
 * returns a TOpenFileUse carrying the shared file record, a stat result and, when kept, the file's
 * bytes. Open stats and opens a path and throws std::system_error for a missing path, a FIFO or a
 * folder. Find returns only what is already held, and a change on disk shows only from the next
 * tick of the coarse clock, so tests wait for a tick after touching a file. Sweep drops entries
 * that have reached kLifetime, and the path resolver and ServeFile use the same cache.
 */
#include "web/uOpenFileCache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "WebTestSupport.h"
#include "platform/CoarseClock.h"
#include "web/uPathMapping.h"
#include "web/uQuorvelHTTPRequestInfo.h"
#include "web/uQuorvelHTTPResponseInfo.h"
#include "web/uRequestPath.h"
#include "web/uServeFile.h"
#include "web/uMimeTypes.h"
#include "web/uWebRequest.h"

namespace quorvel {
namespace {

using webtest::TConnectionPair;

// Held files are checked once per tick of the coarse clock: a change shows from the next one.
void WaitForNextClockTick() {
  // Sleeps in 200 microsecond steps until the coarse clock reading changes, so the next lookup
  // falls in a new tick and checks its files again.
  const auto start = platform::CoarseSteadyNow();
  while (platform::CoarseSteadyNow() == start) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

class OpenFileCacheTest : public ::testing::Test {
 protected:
  std::string ReadAll(const TOpenFileUse& use) {
    // Sizes the buffer from the stat the use carries, not from the file as it is now. pread at
    // offset 0 leaves the shared descriptor's file position alone, so several uses of one cached
    // descriptor do not disturb each other.
    std::string text(static_cast<size_t>(use.Info.st_size), '\0');
    EXPECT_EQ(::pread(use.File->Fd.Get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return text;
  }

  webtest::ScratchFolder folder_;
  TOpenFileCache cache_;
};

TEST_F(OpenFileCacheTest, KeepsAFileOpenAndSeesChangesMadeInPlace) {
  const std::string path = folder_.Write("a.txt", "one");
  EXPECT_FALSE(cache_.Find(path));
  const TOpenFileUse opened = cache_.Open(path);
  ASSERT_TRUE(opened);
  EXPECT_EQ(ReadAll(opened), "one");

  const TOpenFileUse again = cache_.Find(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.File, opened.File) << "the same descriptor, no new open";

  // Rewritten in place (same inode): the length and bytes given are today's.
  folder_.Write("a.txt", "three");
  // Without this wait, the check could still fall in the same tick as the earlier Open and report
  // the old size of 3.
  WaitForNextClockTick();
  const TOpenFileUse changed = cache_.Find(path);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed.Info.st_size, 5);
  EXPECT_EQ(ReadAll(changed), "three");
}

// A small file's bytes are kept once its last change has settled, and given out only for that
// version: a rewrite in place, even one that puts the old modification time back, reads anew.
TEST_F(OpenFileCacheTest, SmallFilesAreKeptInMemoryOnlyForTheVersionRead) {
  const std::string path = folder_.Write("small.txt", "version one");
  const std::string big = folder_.Write("big.bin", std::string(TOpenFileCache::kMaxContentBytes + 1, 'b'));
  // Content declines a file modified less than kSettleTime ago, and the sleep below moves past
  // that window.
  EXPECT_FALSE(cache_.Content(cache_.Open(path))) << "a file changed a moment ago is read from its descriptor";
  std::this_thread::sleep_for(TOpenFileCache::kSettleTime + std::chrono::milliseconds(100));

  // Held files are opened again after their lifetime, which has passed.
  const auto kept = cache_.Content(cache_.Open(path));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "version one");
  EXPECT_EQ(cache_.Find(path).Content, kept) << "later uses share the bytes read once";
  EXPECT_FALSE(cache_.Content(cache_.Open(big))) << "a file over the limit is never kept";

  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  folder_.Write("small.txt", "version two");
  // Both versions are 11 bytes, and utimensat restores the old access and modification times.
  // Neither size nor mtime reveals the rewrite, yet the cache is expected to drop the kept bytes.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  WaitForNextClockTick();
  const TOpenFileUse changed = cache_.Find(path);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed.Content) << "the old bytes were given out for a new version";
  EXPECT_FALSE(cache_.Content(changed)) << "the new version has not settled";
  EXPECT_EQ(ReadAll(changed), "version two");
}

TEST_F(OpenFileCacheTest, DeletedOrReplacedFilesAreLookedUpAgain) {
  const std::string path = folder_.Write("a.txt", "old");
  ASSERT_TRUE(cache_.Open(path));
  // The held descriptor survives unlink, but after a tick Find drops the entry instead of serving
  // the unlinked file, and Count falls to 0.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  WaitForNextClockTick();
  EXPECT_FALSE(cache_.Find(path)) << "a deleted file is not served from the cache";
  EXPECT_EQ(cache_.Count(), 0u);

  folder_.Write("b.txt", "first");
  const std::string target = folder_.Path("b.txt");
  ASSERT_TRUE(cache_.Open(target));
  const std::string replacement = folder_.Write("b.new", "second");
  // rename puts a different inode under the same name while the held descriptor still points at
  // the old one. Find therefore refuses the entry, and a fresh Open reads the new bytes.
  ASSERT_EQ(std::rename(replacement.c_str(), target.c_str()), 0);
  WaitForNextClockTick();
  EXPECT_FALSE(cache_.Find(target)) << "a file replaced by a rename is opened again";
  const TOpenFileUse fresh = cache_.Open(target);
  EXPECT_EQ(ReadAll(fresh), "second");
}

TEST_F(OpenFileCacheTest, OnlyRegularFilesAndNothingMissing) {
  ASSERT_EQ(::mkfifo(folder_.Path("pipe").c_str(), 0600), 0);
  // Called with no argument, folder_.Path() is the scratch folder itself, which covers the
  // directory case. Failed opens leave no entry behind.
  for (const std::string& path : {folder_.Path("missing"), folder_.Path("pipe"), folder_.Path()})
    EXPECT_THROW(cache_.Open(path), std::system_error) << path;
  EXPECT_EQ(cache_.Count(), 0u);
}

TEST_F(OpenFileCacheTest, EntriesCloseAfterTheirLifetime) {
  const std::string path = folder_.Write("a.txt", "x");
  const TOpenFileUse opened = cache_.Open(path);
  // A sweep at the present keeps the entry. One at exactly Opened + kLifetime removes it, so the
  // boundary itself counts as expired.
  cache_.Sweep(TOpenFileCache::TClock::now());
  EXPECT_EQ(cache_.Count(), 1u);
  cache_.Sweep(opened.File->Opened + TOpenFileCache::kLifetime);
  EXPECT_EQ(cache_.Count(), 0u);
  EXPECT_FALSE(cache_.Find(path));
}

// The path resolution takes a held file as the path's exact match; letter case and confinement
// still go through the mapping.
TEST_F(OpenFileCacheTest, ResolutionUsesHeldFiles) {
  const std::string path = folder_.Write("Site/Page.bin", "0123456789");
  TPathMapper mapper;
  // The cache pointer in the context is what lets the resolver return held files alongside the
  // mapper's result.
  TRequestPathContext context{folder_.Path(), nullptr, nullptr, &mapper, &cache_};

  TRequestPath first = ResolveRequestPath("/site/page.BIN", context);
  ASSERT_EQ(first.Kind, TRequestPathKind::File);
  EXPECT_EQ(first.Path, path);
  // The first resolution corrects the letter case through the mapper. Nothing is held yet, so
  // Opened is empty.
  EXPECT_FALSE(first.Opened);

  // Serving it keeps it open; the next request for the stored name finds it.
  TConnectionPair pair;
  TQuorvelHTTPRequestInfo request;
  request.Command = "GET";
  TQuorvelHTTPResponseInfo response(pair.Connection.get());
  TMimeTable mime;
  TWebRequest web(*pair.Connection, request, response);
  web.Resolved = first;
  // ServeFile opens the file through the same cache and leaves it held for the next resolution of
  // that stored name.
  ServeFile(web, TFileServing{mime, nullptr, &cache_});
  std::string raw = pair.Finish();
  const webtest::THttpAnswer answer = webtest::TakeAnswer(raw);
  EXPECT_EQ(answer.Body, "0123456789");

  TRequestPath held = ResolveRequestPath("/Site/Page.bin", context);
  ASSERT_EQ(held.Kind, TRequestPathKind::File);
  EXPECT_TRUE(held.Opened);
  EXPECT_EQ(held.Path, path);
  EXPECT_EQ(held.Opened.Info.st_size, 10);

  // A differently cased URL still resolves to the stored spelling. A path that climbs above the
  // root is Forbidden even though a held file sits under its tail.
  TRequestPath folded = ResolveRequestPath("/SITE/page.bin", context);
  EXPECT_EQ(folded.Path, path) << "a different spelling still maps to the stored name";
  EXPECT_EQ(ResolveRequestPath("/../Site/Page.bin", context).Kind, TRequestPathKind::Forbidden);

  ASSERT_EQ(::unlink(path.c_str()), 0);
  WaitForNextClockTick();
  // After unlink and a tick, resolution reports Missing instead of serving the still-open
  // descriptor.
  EXPECT_EQ(ResolveRequestPath("/Site/Page.bin", context).Kind, TRequestPathKind::Missing);
}

}  // namespace
}  // namespace quorvel
