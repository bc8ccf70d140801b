/*
 * Answers questions about the medium that holds a path, starting from /proc/self/mountinfo.
 * MountOf picks the mount whose mount point is the longest prefix of the path. DriveTypeOf
 * classifies that mount by file-system type and then by sysfs's removable flag. VolumeSerialOf
 * tries its serial sources one after another (the file system, udev, the by-uuid links, libblkid)
 * and takes the first that answers. SetProcessTitle and UsableProcessorCount are small process
 * helpers beside them.
 */
#include "platform/MachineInfo.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <linux/msdos_fs.h>
#include <linux/types.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#ifdef QUORVEL_HAVE_UDEV
#include <libudev.h>
#endif

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/Strings.h"
#include "platform/UniqueFd.h"

// The kernel's generic file-system UUID query (Linux 6.5); older headers lack it.
#ifndef FS_IOC_GETFSUUID
struct fsuuid2 {
  __u8 len;
  __u8 uuid[16];
};
#define FS_IOC_GETFSUUID _IOR(0x15, 0, struct fsuuid2)
#endif

namespace quorvel::platform {
namespace {

struct MountEntry {
  std::string device;  // "M:m" of the mount
  std::string fsType;
  std::string source;  // e.g. /dev/sdb1
  // Set when some mount line contains the path; otherwise the other fields stay empty.
  bool found = false;
};

// The mountinfo line whose mount point is the longest prefix of path.
MountEntry MountOf(const std::string& path) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  MountEntry best;
  size_t bestLength = 0;
  std::string line;
  while (std::getline(mountinfo, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    // The first five mountinfo fields: mount id, parent id, major:minor, root, mount point.
    fields >> id >> parent >> device >> root >> mountPoint;
    std::string token;
    // Optional fields vary in number and end at a lone "-"; the file-system type and source follow
    // it.
    while (fields >> token && token != "-") {
    }
    std::string fsType, source;
    fields >> fsType >> source;
    // Example: /home/a/x lies under /home, whose next character in the path is '/', but not under
    // /ho; "/" holds every path.
    bool inside = path == mountPoint || mountPoint == "/" ||
                  (path.size() > mountPoint.size() && path.compare(0, mountPoint.size(), mountPoint) == 0 &&
                   path[mountPoint.size()] == '/');
    // >= lets a later line with an equally long mount point win, as when mounts are stacked on one
    // point.
    if (inside && mountPoint.size() >= bestLength) {
      bestLength = mountPoint.size();
      best = {device, fsType, source, true};
    }
  }
  return best;
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return Trim(line);
}

bool IsRemoteFileSystem(const std::string& fsType) {
  static const char* kRemote[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "sshfs", "fuse.sshfs", "9p", "afs", "ceph", "glusterfs"};
  for (const char* name : kRemote)
    if (fsType == name) return true;
  return false;
}

}  // namespace

DriveType DriveTypeOf(const std::string& path) {
  MountEntry mount = MountOf(path);
  if (!mount.found) return DriveType::Unknown;
  if (IsRemoteFileSystem(mount.fsType)) return DriveType::Remote;
  if (mount.fsType == "tmpfs" || mount.fsType == "ramfs") return DriveType::RamDisk;
  if (mount.fsType == "iso9660" || mount.fsType == "udf") return DriveType::CdRom;
  // /sys/dev/block/M:m is the partition; its parent folder is the whole disk.
  std::string sysBlock = "/sys/dev/block/" + mount.device;
  char resolved[4096];
  // A mount without an entry under /sys/dev/block counts as Fixed.
  if (!::realpath(sysBlock.c_str(), resolved)) return DriveType::Fixed;
  std::string devicePath = resolved;
  std::string name = devicePath.substr(devicePath.rfind('/') + 1);
  if (name.rfind("sr", 0) == 0) return DriveType::CdRom;
  std::string disk = devicePath;
  // Example: .../sdb/sdb1 has no removable file, so .../sdb/removable is read; anything but "1"
  // there, even an unreadable file, means Fixed.
  if (!std::ifstream(devicePath + "/removable")) disk = devicePath.substr(0, devicePath.rfind('/'));
  if (ReadFirstLine(disk + "/removable") == "1") return DriveType::Removable;
  return DriveType::Fixed;
}

// Keeps only the hex digits and reads the first eight as one number: "1234-ABCD" gives 0x1234ABCD,
// and "d1b2c3e4-5f60-..." gives 0xD1B2C3E4; no hex digit at all gives 0.
uint32_t SerialFromIdentifier(const std::string& identifier) {
  std::string hex;
  for (char c : identifier)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
  if (hex.empty()) return 0;
  if (hex.size() > 8) hex.resize(8);
  return static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
}

namespace {

bool IsFatFileSystem(const std::string& fsType) { return fsType == "vfat" || fsType == "msdos" || fsType == "fat"; }

// What the file system tells any reader of a file in it.
std::optional<uint32_t> SerialFromFileSystem(const std::string& path, const std::string& fsType) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.Valid()) return std::nullopt;
  if (IsFatFileSystem(fsType)) {
    __u32 volumeId = 0;
    if (::ioctl(file.Get(), FAT_IOCTL_GET_VOLUME_ID, &volumeId) == 0) return volumeId;
  }
  fsuuid2 uuid{};
  uuid.len = sizeof uuid.uuid;
  // Fewer than four bytes cannot make a 32-bit serial, so that counts as no answer.
  if (::ioctl(file.Get(), FS_IOC_GETFSUUID, &uuid) != 0 || uuid.len < 4) return std::nullopt;
  // The first four UUID bytes, high byte first, the same number SerialFromIdentifier reads from
  // the UUID's text.
  return (static_cast<uint32_t>(uuid.uuid[0]) << 24) | (static_cast<uint32_t>(uuid.uuid[1]) << 16) |
         (static_cast<uint32_t>(uuid.uuid[2]) << 8) | uuid.uuid[3];
}

// Without udev at build time this gives 0, and VolumeSerialOf goes on to the next source.
uint32_t SerialFromUdev(dev_t device) {
#ifdef QUORVEL_HAVE_UDEV
  udev* context = udev_new();
  if (!context) return 0;
  uint32_t serial = 0;
  if (udev_device* entry = udev_device_new_from_devnum(context, 'b', device)) {
    if (const char* uuid = udev_device_get_property_value(entry, "ID_FS_UUID")) serial = SerialFromIdentifier(uuid);
    udev_device_unref(entry);
  }
  udev_unref(context);
  return serial;
#else
  (void)device;
  return 0;
#endif
}

// Only where the device may be read (root, the disk group, a user's own loop device).
uint32_t SerialFromProbe(const std::string& source) {
  // Read permission is checked first, so a user who cannot read the device gets 0 without a probe.
  if (::access(source.c_str(), R_OK) != 0) return 0;
  blkid_cache cache = nullptr;
  if (blkid_get_cache(&cache, "/dev/null") != 0) return 0;
  char* uuid = blkid_get_tag_value(cache, "UUID", source.c_str());
  blkid_put_cache(cache);
  if (!uuid) return 0;
  uint32_t serial = SerialFromIdentifier(uuid);
  free(uuid);
  return serial;
}

std::optional<dev_t> DeviceOf(const MountEntry& mount) {
  struct stat info {};
  // A source that is itself a block device gives its number; otherwise mountinfo's major:minor is
  // used, with major 0 taken as no device.
  if (::stat(mount.source.c_str(), &info) == 0 && S_ISBLK(info.st_mode)) return info.st_rdev;
  unsigned major = 0, minor = 0;
  if (std::sscanf(mount.device.c_str(), "%u:%u", &major, &minor) == 2 && major != 0) return makedev(major, minor);
  return std::nullopt;
}

}  // namespace

// Each link is named by a file-system identifier; stat follows it, and the first link leading to
// device gives its name to SerialFromIdentifier.
uint32_t SerialFromDiskLinks(dev_t device, const std::string& folder) {
  struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, DirCloser> links(::opendir(folder.c_str()));
  if (!links) return 0;
  while (dirent* entry = ::readdir(links.get())) {
    if (entry->d_name[0] == '.') continue;
    struct stat info {};
    if (::stat((folder + "/" + entry->d_name).c_str(), &info) == 0 && S_ISBLK(info.st_mode) && info.st_rdev == device)
      return SerialFromIdentifier(entry->d_name);
  }
  return 0;
}

uint32_t VolumeSerialOf(const std::string& path) {
  MountEntry mount = MountOf(path);
  if (!mount.found) return 0;
  // The file system's own answer is final, even when it is 0.
  if (std::optional<uint32_t> serial = SerialFromFileSystem(path, mount.fsType)) return *serial;
  std::optional<dev_t> device = DeviceOf(mount);
  if (!device) return 0;
  if (uint32_t serial = SerialFromUdev(*device)) return serial;
  if (uint32_t serial = SerialFromDiskLinks(*device)) return serial;
  // Only a source under /dev/ is probed; any other source gives 0.
  return mount.source.starts_with("/dev/") ? SerialFromProbe(mount.source) : 0;
}

// PR_SET_NAME holds 15 characters and a NUL, so longer names are cut.
void SetProcessTitle(const std::string& name) {
  ::prctl(PR_SET_NAME, name.substr(0, 15).c_str(), 0, 0, 0);
}

size_t UsableProcessorCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // An empty or unreadable affinity mask, as when there are more processors than cpu_set_t holds,
  // falls back to the machine's count; an unknown count (0) becomes 1.
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    return static_cast<size_t>(CPU_COUNT(&allowed));
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace quorvel::platform
