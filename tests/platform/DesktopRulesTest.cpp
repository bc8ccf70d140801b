// Pure rules of the desktop facilities: the media-removal decision, the shape of a masked
// picture, and menu captions.
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "platform/MediaRemovalMonitor.h"
#include "platform/SplashWindow.h"
#include "platform/TrayIcon.h"

namespace quorvel::platform {
namespace {

const dev_t kPartition = makedev(8, 17);  // sdb1, the program's mount
const dev_t kDisk = makedev(8, 16);       // sdb
const dev_t kCdDrive = makedev(11, 0);    // sr0, mounted whole
const dev_t kOtherDisk = makedev(8, 0);

struct RemovalCase {
  const char* name;
  BlockDeviceEvent event;
  ProgramDrive drive;
  bool removal;
};

class MediaRemovalTest : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(MediaRemovalTest, OnlyTheMediumOfTheProgramsDriveGoingAwayCounts) {
  EXPECT_EQ(IsMediaRemovalOf(GetParam().event, GetParam().drive), GetParam().removal) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MediaRemovalTest,
    ::testing::Values(
        RemovalCase{"CD ejected from the program's drive", {"change", kCdDrive, true, false}, {kCdDrive, kCdDrive}, true},
        RemovalCase{"card pulled from the reader holding the program", {"change", kDisk, true, false}, {kPartition, kDisk}, true},
        RemovalCase{"medium changed but a new one is in", {"change", kCdDrive, true, true}, {kCdDrive, kCdDrive}, false},
        RemovalCase{"change without media change", {"change", kCdDrive, false, false}, {kCdDrive, kCdDrive}, false},
        RemovalCase{"another drive's medium", {"change", kOtherDisk, true, false}, {kPartition, kDisk}, false},
        RemovalCase{"USB stick pulled out (device gone, no media flag)", {"remove", kDisk, false, false}, {kPartition, kDisk}, false},
        RemovalCase{"partition removed", {"remove", kPartition, false, false}, {kPartition, kDisk}, false},
        RemovalCase{"event without a device number", {"change", 0, true, false}, {kPartition, kDisk}, false}));

TEST(VisibleRunsTest, LeavesOutExactlyThePixelsOfTheMaskColour) {
  // 4 x 2 RGB pixels: M = magenta (the mask), G = green, N = nearly magenta.
  const uint8_t M[3] = {0xFF, 0x00, 0xFF}, G[3] = {0x00, 0xFF, 0x00}, N[3] = {0xFE, 0x00, 0xFF};
  const uint8_t* rows[2][4] = {{M, G, G, M}, {G, M, N, G}};
  std::vector<uint8_t> pixels;
  const int stride = 4 * 3 + 4;  // rows padded, as image buffers are
  for (auto& row : rows) {
    for (const uint8_t* pixel : row) pixels.insert(pixels.end(), pixel, pixel + 3);
    pixels.insert(pixels.end(), 4, 0xAA);
  }
  uint32_t magenta = 0xFF + 0x00 * 256 + 0xFF * 65536;
  std::vector<PixelRun> expected = {{1, 0, 2}, {0, 1, 1}, {2, 1, 2}};
  EXPECT_EQ(VisibleRuns(pixels.data(), 4, 2, stride, 3, magenta), expected);
  // A colour nowhere in the picture: every row is one run.
  std::vector<PixelRun> whole = {{0, 0, 4}, {0, 1, 4}};
  EXPECT_EQ(VisibleRuns(pixels.data(), 4, 2, stride, 3, 0x123456), whole);
}

TEST(MenuMnemonicTest, TurnsAccessKeysIntoMnemonics) {
  EXPECT_EQ(MenuMnemonic("Show &Home Page"), "Show _Home Page");
  EXPECT_EQ(MenuMnemonic("Save && Close"), "Save & Close");
  EXPECT_EQ(MenuMnemonic("snake_case"), "snake__case");
  EXPECT_EQ(MenuMnemonic("Close&"), "Close&");
}

}  // namespace
}  // namespace quorvel::platform
