/*
 * Tests the path helpers on strings and on a real temporary tree: delimiter handling, lexical
 * absolute paths, LongPath's lookups of existing files, existence checks and ForceDirectories,
 * splitting a path into name and folder, and the program path with its test override.
 * ScratchFolder gives each test that touches the disk its own folder under the system temporary
 * folder and removes it with everything in it afterwards.
 */
#include "platform/Paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "paths-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer and creates the folder.
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string Path(const std::string& relative = "") const {
    // An empty relative path gives the folder itself; otherwise the two parts are joined with one
    // slash.
    return relative.empty() ? path_ : path_ + "/" + relative;
  }
  std::string MakeFile(const std::string& relative) const {
    std::ofstream(Path(relative)) << "x";
    return Path(relative);
  }

 private:
  std::string path_;
};

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(PathsTest, DelimitersAreConvertedAddedAndRemoved) {
  // Backslashes become slashes; the drive letter and the trailing delimiter stay.
  EXPECT_EQ(ToNativePath(R"(C:\a\b\)"), "C:/a/b/");
  EXPECT_EQ(ToNativePath("/already/native"), "/already/native");

  const TextCase include[] = {{"/a", "/a/"}, {"/a/", "/a/"}, {"/", "/"}, {"", ""}, {"rel", "rel/"}};
  for (const auto& c : include) EXPECT_EQ(IncludeTrailingDelimiter(c.input), c.expected) << c.input;

  // Every trailing slash is removed, but a path made only of slashes keeps one, so "//" becomes
  // "/".
  const TextCase exclude[] = {{"/a/", "/a"}, {"/a//", "/a"}, {"/a", "/a"}, {"/", "/"}, {"//", "/"}, {"", ""}};
  for (const auto& c : exclude) EXPECT_EQ(ExcludeTrailingDelimiter(c.input), c.expected) << c.input;
}

TEST(PathsTest, MakeAbsoluteNormalisesLexically) {
  struct Case {
    std::string path, base, expected;
  };
  // A relative path is joined to base and then . and .. are resolved without touching the disk:
  // "../site" on "/app/bin" gives "/app/site", .. above the root stops at "/", an absolute path
  // ignores base, a trailing slash is kept and an empty path stays empty.
  const Case cases[] = {
      {"a/b", "/base", "/base/a/b"},
      {"../site", "/app/bin", "/app/site"},
      {"../../../..", "/app/bin", "/"},
      {"/a/./b/../c", "/ignored", "/a/c"},
      {"/a/b/", "/ignored", "/a/b/"},
      {"/..", "/ignored", "/"},
      {"", "/base", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeAbsoluteTo(c.path, c.base), c.expected) << c.path;

  // MakeAbsolute uses the current directory as its base.
  EXPECT_EQ(MakeAbsolute("x/../y"), fs::current_path().string() + "/y");
  EXPECT_EQ(MakeAbsolute(""), "");
}

TEST(PathsTest, LongPathIsAbsoluteNormalisedAndEmptyWhenMissing) {
  ScratchFolder scratch;
  fs::create_directories(scratch.Path("dir/sub"));
  std::string file = scratch.MakeFile("dir/file.txt");
  fs::create_directory_symlink(scratch.Path("dir"), scratch.Path("link"));

  // Unlike MakeAbsoluteTo, LongPath drops a trailing slash and gives an empty result for a path
  // that does not exist; links keep their written form and .. is applied before the lookup.
  const TextCase cases[] = {
      {scratch.Path("dir/sub/"), scratch.Path("dir/sub")},
      {scratch.Path("dir/sub/../file.txt"), file},
      {scratch.Path("dir/./sub"), scratch.Path("dir/sub")},
      {scratch.Path("link/sub"), scratch.Path("link/sub")},  // the link stays as written
      {scratch.Path("missing"), ""},
      {scratch.Path("dir/missing/.."), scratch.Path("dir")},  // lexical: ".." is taken before the lookup
      {"/", "/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LongPath(c.input), c.expected) << c.input;
  EXPECT_EQ(LongPath("."), fs::current_path().string());
}

TEST(PathsTest, ExistenceAndForceDirectories) {
  ScratchFolder scratch;
  std::string file = scratch.MakeFile("file");

  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(DirectoryExists(file));
  EXPECT_TRUE(DirectoryExists(scratch.Path()));
  EXPECT_FALSE(FileExists(scratch.Path()));
  EXPECT_FALSE(FileExists(scratch.Path("missing")));
  EXPECT_FALSE(DirectoryExists(scratch.Path("missing")));
  EXPECT_FALSE(FileExists(""));

  // ForceDirectories creates every missing level and also succeeds when the folder already exists;
  // it fails below a file, on the file itself and on an empty path.
  EXPECT_TRUE(ForceDirectories(scratch.Path("a/b/c")));
  EXPECT_TRUE(DirectoryExists(scratch.Path("a/b/c")));
  EXPECT_TRUE(ForceDirectories(scratch.Path("a/b/c")));  // already there
  EXPECT_FALSE(ForceDirectories(file + "/below-a-file"));
  EXPECT_FALSE(ForceDirectories(file));
  EXPECT_FALSE(ForceDirectories(""));
}

TEST(PathsTest, FileNameAndFolder) {
  struct Case {
    std::string path, name, folder;
  };
  // A trailing slash leaves an empty name and a folder without the slash; a bare name has an empty
  // folder, and a name at the root has "/" as folder.
  const Case cases[] = {
      {"/a/b/c.txt", "c.txt", "/a/b"},
      {"/c", "c", "/"},
      {"c", "c", ""},
      {"/a/b/", "", "/a/b"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileNameOf(c.path), c.name) << c.path;
    EXPECT_EQ(FolderOf(c.path), c.folder) << c.path;
  }
}

TEST(PathsTest, ProgramPathIsThisExecutableUnlessOverridden) {
  std::string real = ProgramPath();
  // Without an override ProgramPath is the target of /proc/self/exe, the test binary
  // test_platform.
  EXPECT_EQ(real, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(FileNameOf(real), "test_platform");
  EXPECT_EQ(ProgramFolder(), FolderOf(real));

  SetProgramPathForTesting("/somewhere/else/quorvel");
  EXPECT_EQ(ProgramPath(), "/somewhere/else/quorvel");
  EXPECT_EQ(ProgramFolder(), "/somewhere/else");
  // An empty override restores the real path, so the override does not reach later tests.
  SetProgramPathForTesting("");
  EXPECT_EQ(ProgramPath(), real);
}

}  // namespace
}  // namespace quorvel::platform
