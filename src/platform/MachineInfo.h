#pragma once
// Facts about the machine and the medium the program runs from.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::platform {

// The drive kinds the start-up check knows, numbered as the classic drive-type codes.
enum class DriveType : int { Unknown = 0, NoRootDir = 1, Removable = 2, Fixed = 3, Remote = 4, CdRom = 5, RamDisk = 6 };

// Kind of the drive that holds path: the mount's block device (partition -> disk) in sysfs.
DriveType DriveTypeOf(const std::string& path);
// Serial of the file system that holds path: FAT serials as their number, other file systems
// the first 32 bits of their UUID; 0 when the file system has none or it cannot be learnt.
// Asked without opening the block device (which only root may read): the file system itself
// (FAT's volume id, the kernel's file-system UUID), then udev's properties, then the
// /dev/disk/by-uuid links; the device is probed only where it is readable.
uint32_t VolumeSerialOf(const std::string& path);
// The serial a by-uuid folder gives the block device `device` (the name of the link that leads
// to it); 0 when no link does.
uint32_t SerialFromDiskLinks(dev_t device, const std::string& folder = "/dev/disk/by-uuid");
// The file system UUID or serial string as libblkid reports it, for a block device.
uint32_t SerialFromIdentifier(const std::string& identifier);

// The processors this process may run on (taskset, a container's CPU set), not all the machine
// has; at least 1.
size_t UsableProcessorCount();

// Shows name as the process name (ps, top) and the application name desktop shells display.
void SetProcessTitle(const std::string& name);

}  // namespace quorvel::platform
