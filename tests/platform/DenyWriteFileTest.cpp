/*
 * Checks OpenDenyWrite, which opens a file for writing in append or truncate mode and returns a
 * UniqueFd. While one such descriptor is open, another OpenDenyWrite on the same file fails with
 * EWOULDBLOCK and leaves the content untouched. Each test works in its own mkdtemp folder under
 * gtest's TempDir, which TearDown removes.
 */
#include "platform/DenyWriteFile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

class DenyWriteFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "quorvel-denywrite-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = (folder_ / "file.txt").string();
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string Content() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  fs::path folder_;
  std::string path_;
};

TEST_F(DenyWriteFileTest, AppendKeepsContentAndTruncateEmptiesIt) {
  std::ofstream(path_) << "old ";
  {
    // The block closes the descriptor before Content reads the file back.
    UniqueFd fd = OpenDenyWrite(path_, DenyWriteMode::Append);
    ASSERT_TRUE(fd.Valid());
    ASSERT_EQ(::write(fd.Get(), "new", 3), 3);
  }
  EXPECT_EQ(Content(), "old new");
  {
    UniqueFd fd = OpenDenyWrite(path_, DenyWriteMode::Truncate);
    ASSERT_TRUE(fd.Valid());
    ASSERT_EQ(::write(fd.Get(), "fresh", 5), 5);
  }
  EXPECT_EQ(Content(), "fresh");
}

TEST_F(DenyWriteFileTest, ASecondWriterIsRefusedAndCannotTruncateTheHoldersFile) {
  UniqueFd holder = OpenDenyWrite(path_, DenyWriteMode::Truncate);
  ASSERT_TRUE(holder.Valid());
  ASSERT_EQ(::write(holder.Get(), "held", 4), 4);
  for (DenyWriteMode mode : {DenyWriteMode::Append, DenyWriteMode::Truncate}) {
    int error = 0;
    // Truncate mode is refused before it truncates: the content is still "held" afterwards.
    EXPECT_FALSE(OpenDenyWrite(path_, mode, &error).Valid());
    EXPECT_EQ(error, EWOULDBLOCK);
  }
  EXPECT_EQ(Content(), "held");
  // Reset releases the holder, after which a new writer is accepted.
  holder.Reset();
  EXPECT_TRUE(OpenDenyWrite(path_, DenyWriteMode::Append).Valid());
}

TEST_F(DenyWriteFileTest, ReportsWhyAFileCannotBeOpened) {
  int error = 0;
  EXPECT_FALSE(OpenDenyWrite((folder_ / "missing" / "file.txt").string(), DenyWriteMode::Append, &error).Valid());
  EXPECT_EQ(error, ENOENT);
  // An empty path reports ENOENT, the same as a missing directory.
  EXPECT_FALSE(OpenDenyWrite("", DenyWriteMode::Append, &error).Valid());
  EXPECT_EQ(error, ENOENT);
}

}  // namespace
}  // namespace quorvel::platform
