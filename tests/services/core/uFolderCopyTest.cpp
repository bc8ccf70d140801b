// Copying and clearing engine data folders on real trees under a temporary folder.
#include "services/core/uFolderCopy.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "services/core/uWaitForm.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the UTF-8 test content byte for byte.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// An unreadable or missing file yields an empty string.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class FolderFixture : public ::testing::Test {
 protected:
  // Each test gets its own folder under /tmp, removed with everything under it afterwards.
  FolderFixture() {
    char pattern[] = "/tmp/quorvel-copytest-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  ~FolderFixture() override {
    std::error_code ignored;
    // Restores full owner rights on the root before removing it. Errors during cleanup are
    // ignored.
    fs::permissions(root_, fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

using CopyFolderTest = FolderFixture;

// The source mixes a large file, nested and empty folders, non-ASCII names, a read-only file, and
// one link inside and one outside the tree.
TEST_F(CopyFolderTest, CopiesTheWholeTreeAsItIs) {
  const fs::path source = root_ / "medium/data";
  Write(source / "ibdata1", std::string(200000, 'x'));
  Write(source / "shop/items.frm", "frm");
  Write(source / "name with spaces/Übersicht.txt", "ü");
  fs::create_directories(source / "empty/also empty");
  Write(source / "readonly.txt", "ro");
  fs::permissions(source / "readonly.txt", fs::perms::owner_read);
  // Relative link to a file within the tree: the copy must keep it as a link with the same target.
  fs::create_symlink("shop/items.frm", source / "inside-link");
  // Relative link that resolves above the source folder. The copy must leave it out and report it
  // in linksLeftOut.
  fs::create_symlink("../../outside.txt", source / "outside-link");
  Write(root_ / "outside.txt", "not to be copied");

  std::vector<std::pair<int64_t, int64_t>> progress;
  // The fourth argument receives (position, max) progress calls. The third chooses whether
  // existing target files are overwritten, as the next test shows.
  TCopyReport report = CopyFolder(source, root_ / "disk/1", false,
                                  [&](int64_t position, int64_t max) { progress.emplace_back(position, max); });

  const fs::path target = root_ / "disk/1";
  EXPECT_EQ(Read(target / "ibdata1"), std::string(200000, 'x'));
  EXPECT_EQ(Read(target / "shop/items.frm"), "frm");
  EXPECT_EQ(Read(target / "name with spaces/Übersicht.txt"), "ü");
  EXPECT_TRUE(fs::is_directory(target / "empty/also empty"));
  // Files from read-only media become writable.
  EXPECT_NE(fs::status(target / "readonly.txt").permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(fs::read_symlink(target / "inside-link"), "shop/items.frm");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "outside-link")));
  ASSERT_EQ(report.linksLeftOut.size(), 1u);
  EXPECT_NE(report.linksLeftOut[0].find("outside-link"), std::string::npos);
  // Progress in 61,440-byte blocks, ending full.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, progress.back().second);
  // Maximum is the file bytes rounded up to whole 61,440-byte blocks: 200000 + 3 + 2 ("ü" is two
  // UTF-8 bytes) + 2 = 200007 bytes, and (200007 + 61439) / 61440 = 4 blocks. The links add
  // nothing.
  EXPECT_EQ(progress.back().second, (200000 + 3 + 2 + 2 + 61439) / 61440);
  // A successful copy leaves no ".1.partial" staging folder beside the target.
  EXPECT_FALSE(fs::exists(root_ / "disk/.1.partial"));
}

TEST_F(CopyFolderTest, OntoAnExistingCopyOnlyMissingFilesAreCopiedUnlessOverwriting) {
  const fs::path source = root_ / "medium";
  Write(source / "a.txt", "new a");
  Write(source / "b.txt", "new b");
  Write(root_ / "copy/a.txt", "changed by the user");

  // Without overwriting, a.txt keeps the user's change and only the missing b.txt arrives. With
  // overwriting, the medium's version replaces it.
  CopyFolder(source, root_ / "copy", false);
  EXPECT_EQ(Read(root_ / "copy/a.txt"), "changed by the user");
  EXPECT_EQ(Read(root_ / "copy/b.txt"), "new b");

  CopyFolder(source, root_ / "copy", true);
  EXPECT_EQ(Read(root_ / "copy/a.txt"), "new a");
}

TEST_F(CopyFolderTest, RefusesAMissingEmptyOrRootSource) {
  // A missing path, an empty string, "/" and a blank string must each throw ECopyFileSourceDir
  // before any target is made.
  for (const std::string& source : {(root_ / "missing").string(), std::string(), std::string("/"), std::string("  ")}) {
    SCOPED_TRACE(source);
    EXPECT_THROW(CopyFolder(source, root_ / "copy", false), ECopyFileSourceDir);
  }
  EXPECT_FALSE(fs::exists(root_ / "copy"));
}

// A copy cut short (here by a file-size limit, as a full disk would) leaves nothing behind that a
// later start could take for a complete copy.
TEST_F(CopyFolderTest, ACopyCutShortIsRemovedWhole) {
  const fs::path source = root_ / "medium";
  Write(source / "a-small.txt", "small");
  Write(source / "b-large.bin", std::string(300000, 'L'));
  Write(source / "c-small.txt", "small");

  // The test saves the current limit so it can restore it before the retry.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  // 100,000 bytes lets the small files through but stops the 300,000-byte one.
  limited.rlim_cur = 100000;
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the test
  // process.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  try {
    CopyFolder(source, root_ / "disk/1", false);
    ADD_FAILURE() << "the copy should have failed";
  } catch (const ECopyFileTo& error) {
    // The error message must name the file that could not be written.
    EXPECT_NE(std::string(error.what()).find("b-large.bin"), std::string::npos) << error.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  // Neither the target nor its staging folder may remain after the failure.
  EXPECT_FALSE(fs::exists(root_ / "disk/1"));
  EXPECT_FALSE(fs::exists(root_ / "disk/.1.partial"));
  // The next attempt, with room, makes the whole copy.
  CopyFolder(source, root_ / "disk/1", false);
  EXPECT_EQ(fs::file_size(root_ / "disk/1/b-large.bin"), 300000u);
}

TEST_F(CopyFolderTest, AFileThatCannotBeReadFailsTheCopy) {
  // Root ignores file modes, so the unreadable file would copy and the test could not fail the
  // copy.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const fs::path source = root_ / "medium";
  Write(source / "locked.txt", "secret");
  // No rights at all, so opening the file for reading fails and the whole copy must fail without
  // leaving a target.
  fs::permissions(source / "locked.txt", fs::perms::none);
  EXPECT_THROW(CopyFolder(source, root_ / "copy", false), ECopyFileTo);
  EXPECT_FALSE(fs::exists(root_ / "copy"));
}

using ClearFolderTest = FolderFixture;

// The second ClearFolder argument is left empty here. The guard names the home and program folders
// that must never be cleared.
TEST_F(ClearFolderTest, RefusesFoldersItMustNeverClear) {
  const fs::path home = root_ / "home/user";
  const fs::path program = root_ / "media/project";
  Write(home / "keep.txt", "mine");
  Write(program / "quorvel", "program");
  fs::create_directories(root_ / "real");
  Write(root_ / "real/file", "kept");
  fs::create_symlink(root_ / "real", root_ / "link");
  const platform::ProtectedFolders guard{home.string(), program.string()};
  struct Case {
    std::string folder;
    platform::RemoveRefusal refusal;
  };
  // Each folder maps to the refusal expected for it. A parent of a protected folder is refused
  // like the folder itself, and a trailing slash or a doubled "/" changes nothing.
  const Case cases[] = {
      {"", platform::RemoveRefusal::EmptyPath},
      {"relative/folder", platform::RemoveRefusal::NotAbsolute},
      {"/", platform::RemoveRefusal::FileSystemRoot},
      {"//", platform::RemoveRefusal::FileSystemRoot},
      {home.string(), platform::RemoveRefusal::HomeFolder},
      {home.string() + "/", platform::RemoveRefusal::HomeFolder},
      {(root_ / "home").string(), platform::RemoveRefusal::HomeFolder},
      {program.string(), platform::RemoveRefusal::ProgramFolder},
      {(root_ / "media").string(), platform::RemoveRefusal::ProgramFolder},
      {(root_ / "link").string(), platform::RemoveRefusal::SymbolicLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(ClearFolder(c.folder, "", guard), c.refusal);
  }
  // Every refusal must leave the contents untouched.
  EXPECT_EQ(Read(home / "keep.txt"), "mine");
  EXPECT_EQ(Read(program / "quorvel"), "program");
  EXPECT_EQ(Read(root_ / "real/file"), "kept");
}

TEST_F(ClearFolderTest, ClearsTheTreeButNeverFollowsALinkOutOfIt) {
  const fs::path copy = root_ / "copy";
  Write(copy / "a/b/c.txt", "c");
  Write(copy / "top.txt", "t");
  Write(root_ / "elsewhere/precious.txt", "precious");
  // A link to a folder and a link to a file both point out of the tree. Clearing removes the links
  // and never what they point to.
  fs::create_symlink(root_ / "elsewhere", copy / "a/link-to-elsewhere");
  fs::create_symlink(root_ / "elsewhere/precious.txt", copy / "file-link");

  // None means the folder was cleared. The guard names paths that do not exist, so nothing under
  // root_ is protected.
  EXPECT_EQ(ClearFolder(copy.string(), "", {"/nonexistent-home", "/nonexistent-program"}), platform::RemoveRefusal::None);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(Read(root_ / "elsewhere/precious.txt"), "precious");
}

TEST_F(ClearFolderTest, KeepsTheSubTreeNamedByThePrefix) {
  const fs::path data = root_ / "data";
  Write(data / "2/old.db", "old");
  Write(data / "3/current.db", "current");
  Write(data / "stray.txt", "stray");
  // The prefix is compared without regard to case.
  ClearFolder(data.string(), data.string() + "/3/", {"/nonexistent-home", "/nonexistent-program"});
  EXPECT_FALSE(fs::exists(data / "2"));
  EXPECT_FALSE(fs::exists(data / "stray.txt"));
  EXPECT_EQ(Read(data / "3/current.db"), "current");
}

TEST(FormatSizeTest, UnitsAndSeparators) {
  // Each pair is the thousands separator, then the decimal separator.
  const platform::NumberSeparators english{",", "."};
  const platform::NumberSeparators german{".", ","};
  struct Case {
    int64_t bytes;
    const char* english;
    const char* german;
  };
  // A unit changes only above 1024 of the one below: 1024 bytes stays in bytes, 1025 becomes 1.00
  // Kb. 1572864 / 1048576 gives 1.50 Mb. Gb is the largest unit, so 5 TiB shows as 5,120.00 Gb.
  const Case cases[] = {
      {0, "0.00 bytes", "0,00 bytes"},
      {1024, "1,024.00 bytes", "1.024,00 bytes"},
      {1025, "1.00 Kb", "1,00 Kb"},
      {1048576, "1,024.00 Kb", "1.024,00 Kb"},
      {1572864, "1.50 Mb", "1,50 Mb"},
      {1048577, "1.00 Mb", "1,00 Mb"},
      {5LL * 1024 * 1024 * 1024 * 1024, "5,120.00 Gb", "5.120,00 Gb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatSize(c.bytes, english), c.english) << c.bytes;
    EXPECT_EQ(FormatSize(c.bytes, german), c.german) << c.bytes;
  }
}

TEST(WaitFormTest, PercentAndCaptionColour) {
  EXPECT_EQ(TWaitForm::Percent(0, 0), 0);
  // Percent is rounded to the nearest whole: 1/3 gives 33, 2/3 gives 67, and a zero maximum gives
  // 0.
  EXPECT_EQ(TWaitForm::Percent(1, 3), 33);
  EXPECT_EQ(TWaitForm::Percent(2, 3), 67);
  EXPECT_FALSE(TWaitForm::CaptionIsWhite(55, 100));
  // The caption switches to white from 56% onward.
  EXPECT_TRUE(TWaitForm::CaptionIsWhite(56, 100));
}

// With ShowFlag off, progress goes to the log callback instead of a window. Expecting at most
// three lines from 1001 quick updates shows that the lines are throttled in time, and the final
// 100% line must still appear.
TEST(WaitFormTest, WithoutADisplayTheProgressGoesToTheLogAtMostOnceASecond) {
  std::vector<std::string> lines;
  TWaitForm form([&](const std::string& line) { lines.push_back(line); });
  form.Caption = "Copying the MySQL database";
  form.ShowFlag = false;
  for (int block = 0; block <= 1000; ++block) form.UpdateProgress(block, 1000);
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "Copying the MySQL database: 100%");
}

// The wait of unknown length: the bar fills over the cycle, then starts again.
TEST(WaitFormThreadTest, TheBarCyclesOverItsLength) {
  TWaitFormThread wait;
  wait.Form().ShowFlag = false;
  // The expectations fit a position of (i / 10) % 2 for tick index i. Ten ticks make one second,
  // Max equals CycleSeconds, and the bar wraps after two seconds.
  wait.CycleSeconds = 2;
  std::vector<int64_t> positions;
  for (int tick = 0; tick < 45; ++tick) {
    wait.Tick();
    positions.push_back(wait.Form().Position());
  }
  EXPECT_EQ(wait.Form().Max(), 2);
  EXPECT_EQ(positions[0], 0);
  EXPECT_EQ(positions[9], 0);
  EXPECT_EQ(positions[10], 1);   // one second in
  EXPECT_EQ(positions[19], 1);
  EXPECT_EQ(positions[20], 0);   // the cycle starts again
  EXPECT_EQ(positions[30], 1);
  EXPECT_EQ(positions[40], 0);
}

}  // namespace
}  // namespace quorvel
