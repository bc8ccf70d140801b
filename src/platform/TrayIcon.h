#pragma once
// The icon in the desktop's notification area, with its popup menu. It is published as a
// StatusNotifierItem (the indicator library; where no notification host listens, the library
// falls back to the older system-tray protocol). GTK, so main thread only.
//
// The indicator protocol has no plain click on the icon: hosts open the menu on a click and send
// the "secondary activation" (usually a middle click) to one chosen menu item, SetClickItem.
//
// The indicator library can miss a watcher that is already on the bus when it starts (its name
// watch may answer before its own bus connection is ready, and it never asks again), and a
// watcher may refuse a registration while it starts up. So the icon watches for the watcher
// itself and, when the indicator stays unregistered with a watcher present, builds it anew.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::platform {

struct TrayMenuItem {
  std::string name;
  std::string caption;  // "&" marks the access key, "&&" is a literal "&"
  bool separator = false;
  bool visible = true;
  bool checkable = false;
  bool checked = false;
  std::vector<TrayMenuItem> children;  // a submenu
  std::function<void()> onClick;
};

// "&Close" -> "_Close"; "&&" -> "&"; "_" -> "__".
std::string MenuMnemonic(const std::string& caption);

class TrayIcon {
 public:
  // id names the icon towards the notification host; letters, digits and "-" are kept.
  explicit TrayIcon(const std::string& id);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Built with the indicator library and a display is open.
  static bool Supported();

  void SetMenu(const std::vector<TrayMenuItem>& items);
  void SetClickItem(const std::string& name);
  // Shows the check mark only; the item's onClick is not run (GTK would run it, as if clicked).
  void SetChecked(const std::string& name, bool checked);
  // Loads any picture format the image loader knows (.ico, .png, .bmp, ...); false with the
  // loader's message when the file cannot be read, and the icon stays as it was.
  bool SetIconFile(const std::string& path, std::string& error);
  void SetBuiltInIcon();
  void SetTooltip(const std::string& text);
  void SetVisible(bool visible);

 private:
  friend struct TrayIconCallbacks;
  bool PublishIcon(void* pixbuf, std::string& error);
  void CreateIndicator();
  void DestroyIndicator();
  void OnRegistered(bool registered);
  void OnWatcherPresent(bool present);
  void ArmRegistrationCheck();
  void CancelRegistrationCheck();
  void RegistrationOverdue();

  std::string id_;
  void* indicator_ = nullptr;  // AppIndicator*
  void* menu_ = nullptr;       // GtkWidget* (GtkMenu)
  std::map<std::string, void*> items_;
  std::map<std::string, unsigned long> clickHandlers_;  // "activate" handler of each named item
  std::vector<std::unique_ptr<std::function<void()>>> actions_;
  std::string iconFolder_;
  std::string iconFile_;
  unsigned iconSerial_ = 0;
  // What the indicator shows, kept to build it anew.
  std::string title_;
  bool visible_ = false;
  void* clickItem_ = nullptr;  // GtkWidget*
  // Registration with the watcher.
  unsigned watcherWatch_ = 0;
  unsigned registrationCheck_ = 0;
  bool watcherPresent_ = false;
  bool registered_ = false;
  int rebuilds_ = 0;
};

}  // namespace quorvel::platform
