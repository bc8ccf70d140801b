#pragma once
// The main form: never shown, it owns the icon in the notification area with its menu, watches
// for the media of the program's drive being taken out, and closes the program (which runs the
// normal shutdown) on request. Created once the start-up has succeeded; main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/MediaRemovalMonitor.h"
#include "platform/TrayIcon.h"

namespace quorvel {

class TQuorvelServer;

// Menu items with the built-in caption and the catalogue key of each.
struct TTrayMenuCaption {
  const char* Name;
  const char* Caption;
  const char* MessageKey;
};
inline constexpr TTrayMenuCaption kTrayMenuCaptions[] = {
    {"mnuPopShowHomePage", "Show &Home Page", "gui_menu_showhomepage"},
    {"mnuPopAbout", "&About", "gui_menu_showabout"},
    {"mnuPopDrive", "&Drive", "gui_menu_drive"},
    {"mnuPopDriveLock", "&Locked", "gui_menu_drive_lock"},
    {"mnuPopDriveUnlock", "&Unlocked", "gui_menu_drive_unlock"},
    {"mnuPopClose", "&Close", "gui_menu_close"},
};

class TfrmQuorvel {
 public:
  explicit TfrmQuorvel(TQuorvelServer& server);
  ~TfrmQuorvel();
  TfrmQuorvel(const TfrmQuorvel&) = delete;
  TfrmQuorvel& operator=(const TfrmQuorvel&) = delete;

  // Builds the menu from the catalogue, shows the icon when [Main] ShowIcon asks for it and a
  // desktop is there, and starts watching the drive when [Shutdown] ShutDownOnEject is set.
  void FormCreate();

  void mnuPopCloseClick();
  void mnuPopShowHomePageClick();
  void mnuPopAboutClick();
  void mnuPopDriveLockClick();
  void mnuPopDriveUnlockClick();
  // A click on the icon: the indicator protocol delivers it as the activation of the home page
  // item (see platform/TrayIcon.h); a double click has no counterpart there, the menu has About.
  void TrayIconClick();
  void UpdateDriveMenu();
  // The media of the program's drive was taken out.
  void MediaRemoved();

  // The menu as built by FormCreate, with its current captions, visibility and checks.
  const std::vector<platform::TrayMenuItem>& PopupMenu() const { return menu_; }
  platform::TrayMenuItem* FindItem(const std::string& name);

  std::string Caption = "Quorvel";
  std::string Hint = "Quorvel";
  bool ShowHint = false;
  bool IconVisible = false;
  // How the program is closed; tests put their own.
  std::function<void()> CloseMainForm;
  std::unique_ptr<platform::TrayIcon> TrayIcon;
  platform::MediaRemovalMonitor MediaMonitor;

 private:
  void BuildMenu();
  void ShowTrayIcon();
  void WatchDrive();
  void Log(const std::string& text);

  TQuorvelServer& server_;
  std::vector<platform::TrayMenuItem> menu_;
};

}  // namespace quorvel
