/*
 * Watches udev block-device events through a netlink monitor whose descriptor is added to the GLib
 * main loop, so each readable event reaches HandleEvent on the main thread. HandleEvent reduces
 * the event to a BlockDeviceEvent and tests it with IsMediaRemovalOf against the drive given to
 * Start. DriveOf finds that drive from a folder's device number and its parent disk. Start first
 * calls Stop, and Stop releases the loop watch, the monitor and the udev context together. Without
 * udev support, the entry points report no drive and refuse to start.
 */
#include "platform/MediaRemovalMonitor.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include <glib-unix.h>
#include <glib.h>

#ifdef QUORVEL_HAVE_UDEV
#include <libudev.h>
#endif

namespace quorvel::platform {

bool IsMediaRemovalOf(const BlockDeviceEvent& event, const ProgramDrive& drive) {
  // A zero device number never matches. Example: a program on partition 8:1 of disk 8:0 reacts to
  // events for 8:1 or for 8:0 and ignores all others.
  if (event.device == 0 || (event.device != drive.device && event.device != drive.disk)) return false;
  // The drive stays and reports that its medium changed and is no longer there. A device that
  // disappears altogether ("remove") is an unplugged device, not a removed medium.
  return event.action == "change" && event.mediaChange && !event.mediaPresent;
}

#ifdef QUORVEL_HAVE_UDEV
namespace {

bool PropertyIs(udev_device* device, const char* name, const char* value) {
  const char* actual = udev_device_get_property_value(device, name);
  return actual && std::strcmp(actual, value) == 0;
}

// CD and DVD drives say whether a disc is in; other disks report a size of 0 without a medium.
bool MediaPresent(udev_device* device) {
  // ID_CDROM picks the test: for an optical drive only ID_CDROM_MEDIA=1 means a disc is in, and
  // the size attribute is not consulted.
  if (udev_device_get_property_value(device, "ID_CDROM")) return PropertyIs(device, "ID_CDROM_MEDIA", "1");
  // A missing size attribute counts as present, so only an explicit "0" reads as no medium.
  const char* size = udev_device_get_sysattr_value(device, "size");
  return !size || std::strcmp(size, "0") != 0;
}

// Returning G_SOURCE_CONTINUE keeps the watch for every later event until Stop removes it.
gboolean OnUdevReadable(gint, GIOCondition, gpointer self) {
  static_cast<MediaRemovalMonitor*>(self)->HandleEvent();
  return G_SOURCE_CONTINUE;
}

}  // namespace

MediaRemovalMonitor::MediaRemovalMonitor() = default;

MediaRemovalMonitor::~MediaRemovalMonitor() { Stop(); }

std::optional<ProgramDrive> MediaRemovalMonitor::DriveOf(const std::string& folder) {
  struct stat info {};
  // A failed stat, or a major number of 0 (file systems not backed by a block device), yields no
  // drive.
  if (::stat(folder.c_str(), &info) != 0 || major(info.st_dev) == 0) return std::nullopt;
  udev* context = udev_new();
  if (!context) return std::nullopt;
  std::optional<ProgramDrive> drive;
  if (udev_device* device = udev_device_new_from_devnum(context, 'b', info.st_dev)) {
    // disk starts equal to device, so a folder mounted straight from a whole disk, which has no
    // "disk" parent, still matches events for that disk.
    drive = ProgramDrive{info.st_dev, info.st_dev};
    // The parent is owned by the child and freed with it.
    if (udev_device* disk = udev_device_get_parent_with_subsystem_devtype(device, "block", "disk"))
      drive->disk = udev_device_get_devnum(disk);
    udev_device_unref(device);
  }
  udev_unref(context);
  return drive;
}

bool MediaRemovalMonitor::Start(const ProgramDrive& drive, std::function<void()> onRemoved, std::string& error) {
  // A second Start thus drops the previous monitor and loop watch before setting up new ones.
  Stop();
  drive_ = drive;
  onRemoved_ = std::move(onRemoved);
  udev* context = udev_new();
  udev_monitor* monitor = context ? udev_monitor_new_from_netlink(context, "udev") : nullptr;
  // A failure at any step releases whatever was created; udev_ and monitor_ stay null from the
  // Stop above, so the object is left stopped.
  if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor) < 0) {
    error = std::string("Cannot watch block devices: ") + std::strerror(errno);
    if (monitor) udev_monitor_unref(monitor);
    if (context) udev_unref(context);
    return false;
  }
  udev_ = context;
  monitor_ = monitor;
  // this is the callback's data, so the watch must be gone (Stop, also run by the destructor)
  // before the object is destroyed.
  watchId_ = g_unix_fd_add(udev_monitor_get_fd(monitor), G_IO_IN, OnUdevReadable, this);
  return true;
}

void MediaRemovalMonitor::Stop() {
  // The watch is removed before the monitor is released, so the callback cannot run against a
  // freed monitor.
  if (watchId_) g_source_remove(watchId_);
  watchId_ = 0;
  if (monitor_) udev_monitor_unref(static_cast<udev_monitor*>(monitor_));
  monitor_ = nullptr;
  if (udev_) udev_unref(static_cast<udev*>(udev_));
  udev_ = nullptr;
}

void MediaRemovalMonitor::HandleEvent() {
  // Guards against a callback arriving after Stop.
  if (!monitor_) return;
  udev_device* device = udev_monitor_receive_device(static_cast<udev_monitor*>(monitor_));
  // Nothing to read, or a failed receive, is ignored.
  if (!device) return;
  BlockDeviceEvent event;
  const char* action = udev_device_get_action(device);
  // A missing action becomes "", which never equals "change".
  event.action = action ? action : "";
  event.device = udev_device_get_devnum(device);
  event.mediaChange = PropertyIs(device, "DISK_MEDIA_CHANGE", "1");
  event.mediaPresent = MediaPresent(device);
  // The event holds only copies, so the device can be released before the decision.
  udev_device_unref(device);
  // The callback runs synchronously here, on the main loop thread.
  if (IsMediaRemovalOf(event, drive_) && onRemoved_) onRemoved_();
}

#else

MediaRemovalMonitor::MediaRemovalMonitor() = default;
MediaRemovalMonitor::~MediaRemovalMonitor() = default;
// Stub build: no drive is ever found, and Start fails with a fixed reason.
std::optional<ProgramDrive> MediaRemovalMonitor::DriveOf(const std::string&) { return std::nullopt; }
bool MediaRemovalMonitor::Start(const ProgramDrive&, std::function<void()>, std::string& error) {
  error = "This build cannot watch block devices";
  return false;
}
void MediaRemovalMonitor::Stop() {}
void MediaRemovalMonitor::HandleEvent() {}

#endif

}  // namespace quorvel::platform
