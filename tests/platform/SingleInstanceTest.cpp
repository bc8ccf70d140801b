/*
 * Tests the lock that refuses a second holder of the same name in one folder. Each test gets a
 * fresh directory made by mkdtemp under the system temp path, and the destructor removes it with
 * all its contents. The tests check that a second acquire is refused while the first lock lives,
 * that another name is unaffected, and that the lock frees at scope end. They also check that a
 * lock file that cannot be created throws instead of reading as a running copy.
 */
#include "platform/SingleInstance.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() {
    std::string pattern = (fs::temp_directory_path() / "single-instance-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX inside pattern's own buffer, so it must be given writable
    // storage and the result copied out.
    folder_ = ::mkdtemp(pattern.data());
  }
  ~SingleInstanceTest() override {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing inside a destructor.
    fs::remove_all(folder_, ignored);
  }
  std::string folder_;
};

TEST_F(SingleInstanceTest, SecondCopyOfTheSameProjectIsRefusedUntilTheFirstLetsGo) {
  {
    auto first = SingleInstanceLock::Acquire("project", folder_);
    ASSERT_TRUE(first);
    EXPECT_FALSE(SingleInstanceLock::Acquire("project", folder_));
    EXPECT_TRUE(SingleInstanceLock::Acquire("other project", folder_));
  }
  EXPECT_TRUE(SingleInstanceLock::Acquire("project", folder_));
}

// A lock file that cannot be made is an error to report, never "another copy runs".
TEST_F(SingleInstanceTest, ALockFileThatCannotBeMadeThrows) {
  // A directory already sitting at the lock file's name makes that file impossible to create.
  fs::create_directory(fs::path(folder_) / SingleInstanceLock::LockFileName("project"));
  EXPECT_THROW(SingleInstanceLock::Acquire("project", folder_), std::system_error);
  EXPECT_THROW(SingleInstanceLock::Acquire("project", folder_ + "/missing"), std::system_error);
}

}  // namespace
}  // namespace quorvel::platform
