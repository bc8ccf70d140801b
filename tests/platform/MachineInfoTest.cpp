// The volume serial as an unprivileged user reads it: file systems mounted from images with a
// known UUID, one without any, and the by-uuid links as udev leaves them.
#include "platform/MachineInfo.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/ChildProcess.h"
#include "platform/CommandLine.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

// What an unprivileged user gets for path; nothing when it could not be asked.
std::optional<std::string> SerialAsNobody(const std::string& path) {
  ChildProcessOptions options;
  options.program = SearchProgramInPath("setpriv");
  // Runs the helper through setpriv with the real and effective ids of nobody and nogroup and no
  // supplementary groups, so the serial is read with no special rights.
  options.arguments = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", QUORVEL_VOLUME_SERIAL_HELPER, path};
  options.output = StreamMode::Pipe;
  ChildProcess helper;
  // An empty program means setpriv was not found; that, a failed start or a nonzero exit below
  // gives nullopt, so callers can tell a helper that could not run from a serial of 0.
  if (options.program.empty() || helper.Start(options) != 0) return std::nullopt;
  std::string text;
  char buffer[64];
  ssize_t got;
  while ((got = ::read(helper.Output().Get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  // The pipe is read to its end before Wait, so a helper that writes more than the pipe holds
  // cannot block while the parent waits for it; trailing newlines are then stripped before the
  // text is compared.
  auto status = helper.Wait();
  if (!status || !status->exited || status->code != 0) return std::nullopt;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// An ext4 image made with the given UUID ("clear": none), loop-mounted in a folder any user may
// enter. Needs root and a kernel that lets us mount.
class MountedImage {
 public:
  explicit MountedImage(const std::string& uuid) {
    char pattern[] = "/tmp/quorvel-volume-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    // mkdtemp makes the folder 0700; widening it to 0755 lets the unprivileged helper reach the
    // mount point inside it.
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(folder_ / "mnt");
    std::string image = (folder_ / "volume.img").string();
    { std::ofstream(image).close(); }
    // The empty file is made first because resize_file needs an existing file; it then grows to 8
    // << 20 bytes, 8 MiB, as the image for mkfs.ext4.
    fs::resize_file(image, 8 << 20);
    // -F lets mkfs.ext4 work on a regular file without asking and -U sets the volume UUID;
    // mounted_ stays false unless both steps exit with 0, and callers skip on that.
    if (Run("mkfs.ext4", {"-q", "-F", "-U", uuid, image}) && Run("mount", {"-o", "loop", image, (folder_ / "mnt").string()}))
      mounted_ = true;
  }
  ~MountedImage() {
    // Unmounting comes first so remove_all deletes the image and an empty mount point rather than
    // the mounted volume's files.
    if (mounted_) Run("umount", {(folder_ / "mnt").string()});
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  bool Mounted() const { return mounted_; }
  std::string Folder() const { return (folder_ / "mnt").string(); }

 private:
  static bool Run(const std::string& name, const std::vector<std::string>& arguments) {
    ChildProcessOptions options;
    options.program = SearchProgramInPath(name);
    // mkfs.ext4, mount and umount often live in /usr/sbin or /sbin, which PATH may lack.
    if (options.program.empty()) options.program = SearchProgram(name, "/usr/sbin:/sbin");
    options.arguments = arguments;
    options.output = StreamMode::Null;
    options.error = StreamMode::Null;
    ChildProcess child;
    if (options.program.empty() || child.Start(options) != 0) return false;
    auto status = child.Wait();
    return status && status->exited && status->code == 0;
  }

  fs::path folder_;
  bool mounted_ = false;
};

TEST(VolumeSerialTest, AnUnprivilegedUserReadsTheSerialWithoutTheBlockDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the test volumes needs root";
  // The expected serial equals the UUID's first eight hex digits read as one number, for example
  // 0x12345678 = 305419896 and 0xfedcba98 = 4275878552, and 0 for a volume made without a UUID.
  struct Case {
    const char* uuid;
    const char* expected;  // decimal, as QUORVEL_VOLUME_ID shows it
  } cases[] = {{"12345678-9abc-def0-1234-56789abcdef0", "305419896"},
               {"fedcba98-0000-4000-8000-000000000001", "4275878552"},
               {"clear", "0"}};
  for (const Case& c : cases) {
    MountedImage volume(c.uuid);
    // GTEST_SKIP ends the whole test here, so later cases are not tried once one image cannot be
    // mounted.
    if (!volume.Mounted()) GTEST_SKIP() << "cannot make or mount a file-system image here";
    fs::create_directory(volume.Folder() + "/project");
    // The path is a folder inside the volume, not its root, reached by nobody through the 0755
    // folders above.
    std::optional<std::string> serial = SerialAsNobody(volume.Folder() + "/project");
    ASSERT_TRUE(serial) << "the helper did not run as nobody";
    EXPECT_EQ(*serial, c.expected) << c.uuid;
  }
  // /proc has no serial at all.
  EXPECT_EQ(SerialAsNobody("/proc/self"), std::optional<std::string>("0"));
}

TEST(VolumeSerialTest, ByUuidLinksNameTheSerialOfTheirDevice) {
  struct stat loop0 {}, loop1 {};
  if (::stat("/dev/loop0", &loop0) != 0 || ::stat("/dev/loop1", &loop1) != 0) GTEST_SKIP() << "no loop devices";
  // The folder of links is built by hand in place of /dev/disk/by-uuid, pointing at the existing
  // loop devices, so no root is needed.
  char pattern[] = "/tmp/quorvel-by-uuid-XXXXXX";
  fs::path folder = ::mkdtemp(pattern);
  fs::create_symlink("/dev/loop0", folder / "ABCD-1234");  // a FAT serial
  fs::create_symlink("/dev/loop1", folder / "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  fs::create_symlink("/nonexistent", folder / "dangling");
  // The FAT-style name ABCD-1234 gives its eight hex digits as one number, an ext UUID its first
  // eight, 0x0f1e2d3c; the dangling link must not change either result.
  EXPECT_EQ(SerialFromDiskLinks(loop0.st_rdev, folder.string()), 0xABCD1234u);
  EXPECT_EQ(SerialFromDiskLinks(loop1.st_rdev, folder.string()), 0x0f1e2d3cu);
  // A device number other than loop0's and loop1's finds no link and gives 0, as does a folder
  // that does not exist.
  EXPECT_EQ(SerialFromDiskLinks(makedev(7, 250), folder.string()), 0u);
  EXPECT_EQ(SerialFromDiskLinks(loop0.st_rdev, "/nonexistent"), 0u);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace quorvel::platform
