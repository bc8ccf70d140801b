#pragma once
// Notices when the media of the drive the program runs from is taken out (a CD ejected, a card
// pulled from its reader), from the kernel's block-device events (udev). As on the original
// system, a whole device unplugged (a USB stick pulled out) is not a media removal.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace quorvel::platform {

// One block-device event, reduced to what the decision needs.
struct BlockDeviceEvent {
  std::string action;          // "change", "remove", "add", ...
  dev_t device = 0;            // the device the event is about
  bool mediaChange = false;    // DISK_MEDIA_CHANGE=1
  bool mediaPresent = true;    // a medium is in the drive after the event
};

// The devices behind the program's folder: the partition (or whole disk) it is mounted from and
// the disk that holds it.
struct ProgramDrive {
  dev_t device = 0;
  dev_t disk = 0;
};

// True when the event says the medium of the program's drive is gone.
bool IsMediaRemovalOf(const BlockDeviceEvent& event, const ProgramDrive& drive);

class MediaRemovalMonitor {
 public:
  MediaRemovalMonitor();
  ~MediaRemovalMonitor();
  MediaRemovalMonitor(const MediaRemovalMonitor&) = delete;
  MediaRemovalMonitor& operator=(const MediaRemovalMonitor&) = delete;

  // The block devices behind folder; nothing when it is not on a block device (network, tmpfs,
  // overlay file systems).
  static std::optional<ProgramDrive> DriveOf(const std::string& folder);

  // Watches drive; onRemoved runs on the main thread (the GLib main loop) once per removal.
  // False, with the reason in error, when the device events cannot be watched.
  bool Start(const ProgramDrive& drive, std::function<void()> onRemoved, std::string& error);
  void Stop();

  // Reads the pending event and acts on it; public for the loop callback.
  void HandleEvent();

 private:
  ProgramDrive drive_;
  std::function<void()> onRemoved_;
  void* udev_ = nullptr;     // struct udev*
  void* monitor_ = nullptr;  // struct udev_monitor*
  unsigned int watchId_ = 0;
};

}  // namespace quorvel::platform
