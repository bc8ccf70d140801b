#include "platform/MachineInfo.h"

#include <blkid/blkid.h>
#include <glib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>

#include "platform/Strings.h"

namespace quorvel::platform {
namespace {

struct MountEntry {
  std::string device;  // "M:m" of the mount
  std::string fsType;
  std::string source;  // e.g. /dev/sdb1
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
    fields >> id >> parent >> device >> root >> mountPoint;
    std::string token;
    while (fields >> token && token != "-") {
    }
    std::string fsType, source;
    fields >> fsType >> source;
    bool inside = path == mountPoint || mountPoint == "/" ||
                  (path.size() > mountPoint.size() && path.compare(0, mountPoint.size(), mountPoint) == 0 &&
                   path[mountPoint.size()] == '/');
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
  if (!::realpath(sysBlock.c_str(), resolved)) return DriveType::Fixed;
  std::string devicePath = resolved;
  std::string name = devicePath.substr(devicePath.rfind('/') + 1);
  if (name.rfind("sr", 0) == 0) return DriveType::CdRom;
  std::string disk = devicePath;
  if (!std::ifstream(devicePath + "/removable")) disk = devicePath.substr(0, devicePath.rfind('/'));
  if (ReadFirstLine(disk + "/removable") == "1") return DriveType::Removable;
  return DriveType::Fixed;
}

uint32_t SerialFromIdentifier(const std::string& identifier) {
  std::string hex;
  for (char c : identifier)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
  if (hex.empty()) return 0;
  if (hex.size() > 8) hex.resize(8);
  return static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
}

uint32_t VolumeSerialOf(const std::string& path) {
  MountEntry mount = MountOf(path);
  if (!mount.found || mount.source.rfind("/dev/", 0) != 0) return 0;
  blkid_cache cache = nullptr;
  if (blkid_get_cache(&cache, "/dev/null") != 0) return 0;
  char* uuid = blkid_get_tag_value(cache, "UUID", mount.source.c_str());
  blkid_put_cache(cache);
  if (!uuid) return 0;
  uint32_t serial = SerialFromIdentifier(uuid);
  free(uuid);
  return serial;
}

void SetProcessTitle(const std::string& name) {
  ::prctl(PR_SET_NAME, name.substr(0, 15).c_str(), 0, 0, 0);
}

}  // namespace quorvel::platform
