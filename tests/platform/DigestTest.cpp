// The program's MD5, read once and remembered: the remembered value must never outlive a change.
#include "platform/Digest.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

class CachedMd5Test : public ::testing::Test {
 protected:
  CachedMd5Test() {
    char pattern[] = "/tmp/quorvel-md5test-XXXXXX";
    root_ = ::mkdtemp(pattern);
    std::ofstream(root_ / "program") << "abc";
  }
  ~CachedMd5Test() override { fs::remove_all(root_); }
  std::string Cached() { return Md5FileHexCached((root_ / "program").string(), (root_ / "cache").string()).value_or(""); }

  fs::path root_;
};

TEST_F(CachedMd5Test, RemembersTheDigestUntilTheFileChanges) {
  EXPECT_EQ(Cached(), "900150983CD24FB0D6963F7D28E17F72");  // RFC 1321's "abc"
  EXPECT_TRUE(fs::exists(root_ / "cache"));
  EXPECT_EQ(Cached(), "900150983CD24FB0D6963F7D28E17F72");

  // Rewritten with the same size: its times change, so it is read again.
  std::ofstream(root_ / "program") << "abd";
  EXPECT_EQ(Cached(), Md5FileHex((root_ / "program").string()));
  EXPECT_NE(Cached(), "900150983CD24FB0D6963F7D28E17F72");
}

TEST_F(CachedMd5Test, AForeignOrDamagedCacheIsNotBelieved) {
  std::ofstream(root_ / "cache") << "not the identity\n0123456789ABCDEF0123456789ABCDEF\n";
  EXPECT_EQ(Cached(), "900150983CD24FB0D6963F7D28E17F72");
  std::ofstream(root_ / "cache", std::ios::trunc) << "garbage";
  EXPECT_EQ(Cached(), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(Md5FileHexCached((root_ / "missing").string(), (root_ / "cache").string()), std::nullopt);
}

}  // namespace
}  // namespace quorvel::platform
