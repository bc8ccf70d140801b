/*
 * Tests the helpers that turn a URL path into a file path. SplitUrlPath splits a decoded URL path
 * into clean segments or refuses it, and IsPathInside checks confinement by whole path components.
 * TPathMapper maps segments onto a real folder tree, matching letter case one segment at a time
 * against cached folder listings. MatchName picks one directory entry for a name.
 * MatchSegmentsWithTarget walks a whole path and reports the target's stat only when the path
 * exists as written. The number of cached listings is bounded by a count given to the constructor.
 * Inputs come from the fixture tree or from a scratch folder built during the test.
 */
#include "web/uPathMapping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "WebTestSupport.h"
#include "web/uURLCoding.h"

namespace quorvel {
namespace {

using webtest::FixturePath;

// Each case records whether the split is refused, the segments kept and whether a trailing
// delimiter was present.
TEST(PathMappingTest, SplitsAndConfinesUrlPaths) {
  struct Case {
    std::string path;
    bool refused;
    std::vector<std::string> segments;
    bool trailing;
  };
  // "." and empty segments vanish, ".." removes the segment before it, and backslashes split like
  // slashes. Climbing above the start, or a NUL byte, refuses the whole path instead of clamping
  // it. "..." is an ordinary name, and an empty path differs from "/" only by the missing trailing
  // delimiter.
  const Case cases[] = {
      {"/", false, {}, true},
      {"", false, {}, false},
      {"/a/./b//c/", false, {"a", "b", "c"}, true},
      {"/a/../b", false, {"b"}, false},
      {"\\a\\b", false, {"a", "b"}, false},
      {"/a/b/../../..", true, {}, false},
      {"/..", true, {}, false},
      {"/../www2/secret", true, {}, false},
      {"\\..\\", true, {}, false},
      {std::string("/a/\0/b", 6), true, {}, false},
      {"/...", false, {"..."}, false},
  };
  for (const Case& c : cases) {
    const std::optional<TUrlSegments> split = SplitUrlPath(c.path);
    EXPECT_EQ(!split.has_value(), c.refused) << c.path;
    if (!split) continue;
    EXPECT_EQ(split->Segments, c.segments) << c.path;
    EXPECT_EQ(split->TrailingDelimiter, c.trailing) << c.path;
  }
}

TEST(PathMappingTest, InsideMeansTheFolderOrBelowADelimiter) {
  struct Case {
    std::string path, folder;
    bool inside;
  };
  const Case cases[] = {{"/srv/www", "/srv/www", true},        {"/srv/www/a", "/srv/www", true},
                        {"/srv/www2/secret", "/srv/www", false}, {"/srv/ww", "/srv/www", false},
                        {"/srv", "/srv/www", false},             {"/anything", "/", true},
                        {"/srv/www/a", "", false}};
  for (const Case& c : cases) EXPECT_EQ(IsPathInside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

// Raw URL paths as a client sends them, decoded as the request parser does, then mapped.
TEST(PathMappingTest, NoDecodedUrlLeavesItsFolder) {
  const TPathMapper mapper;
  const std::string root = FixturePath("www");
  struct Case {
    std::string url;
    std::string expected;  // relative to the fixtures; "" = refused
  };
  const Case cases[] = {
      {"/../www2/secret", ""},
      {"/%2e%2e/www2/secret", ""},
      {"/..%2fwww2/secret", ""},
      {"/..%5c..%5coutside.txt", ""},
      {"/%2e%2e%5coutside.txt", ""},
      {"/docs/../../outside.txt", ""},
      {"/a/%00", "www/a"},  // the NUL escape is dropped by decoding
      {"/docs/sub/../Guide.htm", "www/docs/Guide.htm"},
      {"//docs///./guide.HTM", "www/docs/Guide.htm"},
  };
  // DecodeUrlPath runs first, so escaped dots, slashes and backslashes become real delimiters
  // before splitting and cannot hide a step out of the root. A refused mapping yields nullopt.
  for (const Case& c : cases) {
    const std::optional<std::string> mapped = mapper.Map(root, DecodeUrlPath(c.url));
    if (c.expected.empty()) {
      EXPECT_FALSE(mapped.has_value()) << c.url << " -> " << mapped.value_or("");
    } else {
      ASSERT_TRUE(mapped.has_value()) << c.url;
      EXPECT_EQ(*mapped, FixturePath(c.expected)) << c.url;
      // A successful mapping is also checked to stay below the root.
      EXPECT_TRUE(IsPathInside(*mapped, root)) << c.url;
    }
  }
}

TEST(PathMappingTest, LetterCaseIsMatchedPerSegment) {
  const TPathMapper mapper;
  const std::string root = FixturePath("www");
  const std::pair<std::string, std::string> cases[] = {
      {"/readme.txt", "www/Readme.TXT"},
      {"/Readme.TXT", "www/Readme.TXT"},
      {"/mixed/INNER/deep.txt", "www/Mixed/Inner/Deep.txt"},
      {"/\xC3\x9C" "bersicht.txt", "www/\xC3\x9C" "bersicht.txt"},
      {"/\xC3\xBC" "BERSICHT.TXT", "www/\xC3\x9C" "bersicht.txt"},
      {"/DIR WITH SPACES/File Name.txt", "www/dir with spaces/file name.txt"},
      {"/MIXED/nothing/Here.txt", "www/Mixed/nothing/Here.txt"},
  };
  // Each segment is compared case-insensitively on its own, including multi-byte names and names
  // with spaces. Where a segment has no match, as with "nothing", the mapping still succeeds and
  // keeps the request's spelling from there on.
  for (const auto& [url, expected] : cases) EXPECT_EQ(mapper.Map(root, url).value_or("<refused>"), FixturePath(expected)) << url;
}

TEST(PathMappingTest, TheExactNameWinsThenTheSmallestMatch) {
  webtest::ScratchFolder folder;
  folder.Write("a.txt", "lower");
  folder.Write("A.txt", "upper");
  const TPathMapper mapper;
  // Both a.txt and A.txt exist, and an exact spelling returns itself. A.TXT has no exact match, so
  // the smallest of the case-insensitive matches is chosen: A.txt, because 'A' sorts before 'a' in
  // byte order. A name with no match comes back unchanged.
  EXPECT_EQ(mapper.MatchName(folder.Path(), "a.txt"), "a.txt");
  EXPECT_EQ(mapper.MatchName(folder.Path(), "A.txt"), "A.txt");
  EXPECT_EQ(mapper.MatchName(folder.Path(), "A.TXT"), "A.txt");
  EXPECT_EQ(mapper.MatchName(folder.Path(), "none.txt"), "none.txt");
}

// A path that exists as written is answered by one stat(); the answer must name the same files as
// the search segment by segment, and must not claim a target where the search corrected a name.
TEST(PathMappingTest, MatchingWithTheTargetAgreesWithTheSegmentSearch) {
  webtest::ScratchFolder folder;
  folder.Write("Docs/Guide.htm", "g");
  folder.Write("real/file.txt", "f");
  // One link points at a real folder and one at nothing, which checks how the single stat of the
  // fast path treats links.
  ASSERT_EQ(::symlink("real", folder.Path("linked").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", folder.Path("dangling").c_str()), 0);
  const TPathMapper mapper;
  struct Case {
    std::vector<std::string> segments;
    std::vector<std::string> stored;
    int targetMode;  // S_IFREG, S_IFDIR, or 0 when no target is known
  };
  const Case cases[] = {
      {{"Docs", "Guide.htm"}, {"Docs", "Guide.htm"}, S_IFREG},
      {{"Docs"}, {"Docs"}, S_IFDIR},
      {{}, {}, S_IFDIR},
      {{"docs", "GUIDE.HTM"}, {"Docs", "Guide.htm"}, 0},
      {{"linked", "file.txt"}, {"linked", "file.txt"}, S_IFREG},
      {{"LINKED", "File.TXT"}, {"linked", "file.txt"}, 0},
      {{"dangling"}, {"dangling"}, 0},
      {{"Docs", "missing.htm", "more"}, {"Docs", "missing.htm", "more"}, 0},
  };
  // A target is reported only when the path exists exactly as written. A case-corrected, dangling
  // or missing path gives no target even though Stored is filled.
  for (const Case& c : cases) {
    const TMatchedSegments matched = mapper.MatchSegmentsWithTarget(folder.Path(), c.segments);
    const std::string label = JoinPath("", c.segments, c.segments.size());
    EXPECT_EQ(matched.Stored, c.stored) << label;
    EXPECT_EQ(matched.Target ? static_cast<int>(matched.Target->st_mode & S_IFMT) : 0, c.targetMode) << label;
  }
}

TEST(PathMappingTest, CachedListingsFollowChangesOfTheFolder) {
  webtest::ScratchFolder folder;
  folder.Write("site/First.htm", "1");
  const std::string site = folder.Path("site");
  // An old modification time makes the listing settled, so it is kept in the cache.
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  // Setting an old modification time on the folder makes its listing count as settled, so
  // MatchName caches it.
  ASSERT_EQ(::utimensat(AT_FDCWD, site.c_str(), old, 0), 0);

  const TPathMapper mapper;
  EXPECT_EQ(mapper.MatchName(site, "first.htm"), "First.htm");
  EXPECT_EQ(mapper.CachedFolderCount(), 1u);

  // The rename changes the folder's modification time, so the next MatchName reads the listing
  // again and finds FIRST.htm instead of the cached First.htm.
  ASSERT_EQ(std::rename(folder.Path("site/First.htm").c_str(), folder.Path("site/FIRST.htm").c_str()), 0);
  EXPECT_EQ(mapper.MatchName(site, "first.htm"), "FIRST.htm");
  folder.Write("site/Second.htm", "2");
  EXPECT_EQ(mapper.MatchName(site, "SECOND.HTM"), "Second.htm");
}

TEST(PathMappingTest, TheCacheStaysBounded) {
  webtest::ScratchFolder folder;
  for (int i = 0; i < 5; ++i) folder.Write("d" + std::to_string(i) + "/X.txt", "x");
  // With a capacity of 3 and five folders, every lookup still succeeds while the cache drops
  // listings to stay at or below 3.
  const TPathMapper mapper(3);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(mapper.MatchName(folder.Path("d" + std::to_string(i)), "x.txt"), "X.txt");
  EXPECT_LE(mapper.CachedFolderCount(), 3u);
}

TEST(PathMappingTest, EncryptedVariantNames) {
  const std::pair<std::string, std::string> cases[] = {{"/a/index.htm", "/a/index.enc.htm"},
                                                       {"/a/readme", "/a/readme.enc"},
                                                       {"/a.b/readme", "/a.b/readme.enc"},
                                                       {"/a/.leading.dot.txt", "/a/.leading.dot.enc.txt"},
                                                       {"index.htm", "index.enc.htm"}};
  // The .enc marker goes before the last extension of the final segment, and a dot in a folder
  // name does not count. Without an extension, .enc is appended.
  for (const auto& [path, expected] : cases) EXPECT_EQ(EncryptedVariantOf(path), expected) << path;
}

}  // namespace
}  // namespace quorvel
