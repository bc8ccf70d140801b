/*
 * Runs the hidden main form. FormCreate builds the popup menu from kTrayMenuCaptions with captions
 * from the server's message catalogue, sets the drive checks, shows the tray icon when a desktop
 * is present, and starts the media removal watch. Menu and icon clicks go to the server, or to
 * CloseMainForm to close the program. UpdateDriveMenu keeps the lock checks in step in both menu_
 * and the live TrayIcon. It must run after BuildMenu, because FindItem only finds items once menu_
 * has been built.
 */
#include "app/uTrayWindow.h"

#include "app/uQuorvelServer.h"
#include "config/uQuorvelEnvVars.h"
#include "platform/SocketAddress.h"
#include "platform/AppLifecycle.h"
#include "platform/DesktopSession.h"
#include "platform/Format.h"
#include "platform/Paths.h"

namespace quorvel {
namespace {

constexpr const char* kNoClient = platform::kNoClientAddress;

// An unknown name falls back to the first table entry, the home page captions.
const TTrayMenuCaption& CaptionOf(std::string_view name) {
  for (const auto& caption : kTrayMenuCaptions)
    if (name == caption.Name) return caption;
  return kTrayMenuCaptions[0];
}

platform::TrayMenuItem Separator() {
  platform::TrayMenuItem item;
  item.separator = true;
  return item;
}

// Depth-first search with each parent before its children, so the first match in menu order wins.
// The pointer points into the vector and must not be kept across a rebuild of menu_.
platform::TrayMenuItem* FindIn(std::vector<platform::TrayMenuItem>& items, const std::string& name) {
  for (auto& item : items) {
    if (item.name == name) return &item;
    if (auto* inner = FindIn(item.children, name)) return inner;
  }
  return nullptr;
}

}  // namespace

// CloseMainForm starts as the platform's close request; tests may replace it or leave it empty.
TfrmQuorvel::TfrmQuorvel(TQuorvelServer& server) : CloseMainForm(platform::RequestMainFormClose), server_(server) {}

TfrmQuorvel::~TfrmQuorvel() = default;

// Tray messages are logged at level 1. The "not on a block device" note in WatchDrive uses level
// 2.
void TfrmQuorvel::Log(const std::string& text) { server_.LogEvent(this, 1, text); }

platform::TrayMenuItem* TfrmQuorvel::FindItem(const std::string& name) { return FindIn(menu_, name); }

void TfrmQuorvel::BuildMenu() {
  // Each caption is looked up by key in the catalogue, with the built-in caption as the fallback
  // text.
  auto item = [this](const char* name, std::function<void()> onClick) {
    const TTrayMenuCaption& caption = CaptionOf(name);
    platform::TrayMenuItem entry;
    entry.name = name;
    entry.caption = server_.Messages.GetMessageDef(caption.MessageKey, caption.Caption);
    entry.onClick = std::move(onClick);
    return entry;
  };
  // The drive entry only holds the submenu, so it gets no click handler.
  platform::TrayMenuItem drive = item("mnuPopDrive", {});
  platform::TrayMenuItem lock = item("mnuPopDriveLock", [this] { mnuPopDriveLockClick(); });
  platform::TrayMenuItem unlock = item("mnuPopDriveUnlock", [this] { mnuPopDriveUnlockClick(); });
  // Checkable is set before lock and unlock are copied into drive.children, so the copies carry
  // it.
  lock.checkable = unlock.checkable = true;
  drive.children = {lock, unlock};
  // HideDriveMenu hides only the drive entry; the separators around it are still added.
  drive.visible = !server_.Ini.CoBrand.HideDriveMenu;
  menu_ = {item("mnuPopShowHomePage", [this] { mnuPopShowHomePageClick(); }),
           item("mnuPopAbout", [this] { mnuPopAboutClick(); }),
           Separator(),
           drive,
           Separator(),
           item("mnuPopClose", [this] { mnuPopCloseClick(); })};
}

void TfrmQuorvel::FormCreate() {
  BuildMenu();
  // Runs before ShowTrayIcon. TrayIcon is still null at this point, so only menu_ is updated, and
  // the icon receives a menu that already has its checks.
  UpdateDriveMenu();
  IconVisible = server_.Ini.Main.ShowIcon;
  ShowHint = server_.Ini.Main.ShowHint;
  Hint = server_.Ini.Main.Hint;
  // Without a desktop the icon is not created even when IconVisible is set. The drive is still
  // watched either way.
  if (!platform::DesktopAvailable()) {
    platform::ReportHeadlessOnce([this](const std::string& line) { Log(line); });
  } else if (IconVisible) {
    ShowTrayIcon();
  }
  WatchDrive();
}

void TfrmQuorvel::ShowTrayIcon() {
  // When tray icons are unsupported, TrayIcon stays null and later check updates skip the icon.
  if (!platform::TrayIcon::Supported()) {
    Log(Format("%s The notification-area icon is not available in this build", {kNoClient}));
    return;
  }
  TrayIcon = std::make_unique<platform::TrayIcon>("quorvel-" + server_.Ini.Main.ProjectID);
  TrayIcon->SetMenu(menu_);
  TrayIcon->SetClickItem("mnuPopShowHomePage");
  std::string iconFile = platform::ToNativePath(ExpandProgramPath(server_.Ini.Main.TrayIcon));
  std::string error;
  // An unset or missing icon file silently uses the built-in icon. Only a file that exists but
  // fails to load is logged.
  if (iconFile.empty() || !platform::FileExists(iconFile)) {
    TrayIcon->SetBuiltInIcon();
  } else if (!TrayIcon->SetIconFile(iconFile, error)) {
    Log(Format("%s Cannot load the tray icon %s: %s", {kNoClient, iconFile, error}));
    TrayIcon->SetBuiltInIcon();
  }
  // An empty tooltip is set when ShowHint is off, even though Hint keeps its text.
  TrayIcon->SetTooltip(ShowHint ? Hint : std::string());
  TrayIcon->SetVisible(true);
}

void TfrmQuorvel::WatchDrive() {
  // Watching happens only when ShutDownOnEject is set. DriveOf gives nothing when the program
  // folder is not on a block device.
  if (!server_.Ini.Shutdown.ShutDownOnEject) return;
  std::string folder = platform::ProgramFolder();
  std::optional<platform::ProgramDrive> drive = platform::MediaRemovalMonitor::DriveOf(folder);
  if (!drive) {
    server_.LogEvent(this, 2, Format("%s %s is not on a block device; media removal is not watched", {kNoClient, folder}));
    return;
  }
  std::string error;
  if (!MediaMonitor.Start(*drive, [this] { MediaRemoved(); }, error))
    Log(Format("%s Media removal is not watched: %s", {kNoClient, error}));
}

void TfrmQuorvel::mnuPopCloseClick() {
  // CloseMainForm may have been emptied by a test, so it is checked before the call.
  if (CloseMainForm) CloseMainForm();
}

void TfrmQuorvel::mnuPopShowHomePageClick() { server_.ShowHomePage(); }

void TfrmQuorvel::TrayIconClick() { server_.ShowHomePage(); }

void TfrmQuorvel::mnuPopAboutClick() { server_.ShowAbout(); }

void TfrmQuorvel::mnuPopDriveLockClick() {
  // The lock is set only when the state differs. The checks are refreshed either way, so the menu
  // always shows the server's actual state.
  if (!server_.GetDriveLocked()) server_.SetDriveLocked(true);
  UpdateDriveMenu();
}

void TfrmQuorvel::mnuPopDriveUnlockClick() {
  if (server_.GetDriveLocked()) server_.SetDriveLocked(false);
  UpdateDriveMenu();
}

// Exactly one of Locked and Unlocked ends up checked, in both menu_ and the live icon.
void TfrmQuorvel::UpdateDriveMenu() {
  bool locked = server_.GetDriveLocked();
  if (auto* lock = FindItem("mnuPopDriveLock")) lock->checked = locked;
  if (auto* unlock = FindItem("mnuPopDriveUnlock")) unlock->checked = !locked;
  if (TrayIcon) {
    TrayIcon->SetChecked("mnuPopDriveLock", locked);
    TrayIcon->SetChecked("mnuPopDriveUnlock", !locked);
  }
}

void TfrmQuorvel::MediaRemoved() {
  Log(Format("%s The media of the program's drive has been removed", {kNoClient}));
  if (CloseMainForm) CloseMainForm();
}

}  // namespace quorvel
