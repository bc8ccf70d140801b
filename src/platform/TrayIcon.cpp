/*
 * Shows the notification-area icon through the Ayatana indicator library when GTK and that library
 * are built in; otherwise every method is a stub that does nothing. A TrayIcon owns one GTK menu
 * that outlives its indicators. The indicator itself can be destroyed and rebuilt, so its title,
 * visibility, click item and icon file are kept in fields and replayed by CreateIndicator. Each
 * picture is saved as a PNG under a new name in a private runtime folder. A session-bus name watch
 * and the indicator's connection-changed signal start a timer that rebuilds an indicator still
 * unregistered after the grace period, at most kMaxRebuilds times in a row.
 */
#include "platform/TrayIcon.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "platform/Folders.h"

#if defined(QUORVEL_HAVE_GTK) && defined(QUORVEL_HAVE_APPINDICATOR)
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#define QUORVEL_TRAY_INDICATOR 1
#endif

namespace quorvel::platform {

// For example, "Save && &Quit_now" becomes "Save & _Quit__now". A lone "&" as the last character
// has nothing to mark, so it falls to the else branch and is kept: "A&" stays "A&".
std::string MenuMnemonic(const std::string& caption) {
  std::string result;
  for (size_t i = 0; i < caption.size(); ++i) {
    char c = caption[i];
    if (c == '&' && i + 1 < caption.size()) {
      bool literal = caption[i + 1] == '&';
      result += literal ? "&" : "_";
      if (literal) ++i;
    } else if (c == '_') {
      // GTK reads a single underscore as the access-key marker, so a literal one is doubled.
      result += "__";
    } else {
      result += c;
    }
  }
  return result;
}

#ifdef QUORVEL_TRAY_INDICATOR
namespace {

// The built-in icon, drawn at the size notification areas ask for most.
constexpr int kBuiltInIconSize = 48;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// How long an indicator with an icon may stay unregistered while a watcher is present, and how
// many times in a row it is built anew before the library's own fallback is left to stand.
constexpr guint kRegistrationGraceMs = 2000;
constexpr int kMaxRebuilds = 3;

// Every character other than letters, digits and "-" is dropped; for example, "my app.1" becomes
// "myapp1". The cast to unsigned char keeps isalnum defined for bytes above 127.
std::string CleanId(const std::string& id) {
  std::string clean;
  for (char c : id)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') clean += c;
  return clean.empty() ? std::string("quorvel") : clean;
}

// action points to an entry of actions_; an empty function is skipped.
void RunAction(GtkMenuItem*, gpointer action) {
  auto* run = static_cast<std::function<void()>*>(action);
  if (*run) (*run)();
}

// Draws a filled disc inset 2 pixels from the edge, a ring at half its radius, and a stroke from
// the ring towards the lower-right corner. The line width is 48/9, about 5.3 pixels. The pixbuf
// gets its own copy of the pixels, so the surface is destroyed, and the caller must unref the
// result.
GdkPixbuf* DrawBuiltInIcon() {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kBuiltInIconSize, kBuiltInIconSize);
  cairo_t* cr = cairo_create(surface);
  const double centre = kBuiltInIconSize / 2.0;
  cairo_arc(cr, centre, centre, centre - 2, 0, 2 * G_PI);
  cairo_set_source_rgb(cr, 0.11, 0.25, 0.45);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.93, 0.95, 0.98);
  cairo_set_line_width(cr, kBuiltInIconSize / 9.0);
  cairo_arc(cr, centre, centre, centre / 2, 0, 2 * G_PI);
  cairo_stroke(cr);
  cairo_move_to(cr, centre + centre / 4, centre + centre / 4);
  cairo_line_to(cr, kBuiltInIconSize - 6.0, kBuiltInIconSize - 6.0);
  cairo_stroke(cr);
  cairo_destroy(cr);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, kBuiltInIconSize, kBuiltInIconSize);
  cairo_surface_destroy(surface);
  return pixbuf;
}

}  // namespace

// Static trampolines for the C callbacks. Each receives the TrayIcon as user data and, as a
// friend, reaches its private handlers.
struct TrayIconCallbacks {
  static void ConnectionChanged(AppIndicator*, gboolean connected, gpointer icon) {
    static_cast<TrayIcon*>(icon)->OnRegistered(connected);
  }
  static void WatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer icon) {
    static_cast<TrayIcon*>(icon)->OnWatcherPresent(true);
  }
  static void WatcherVanished(GDBusConnection*, const gchar*, gpointer icon) {
    static_cast<TrayIcon*>(icon)->OnWatcherPresent(false);
  }
  static gboolean RegistrationOverdue(gpointer icon) {
    static_cast<TrayIcon*>(icon)->RegistrationOverdue();
    // The timeout fires only once, and RegistrationOverdue clears the stored source id to match.
    return G_SOURCE_REMOVE;
  }
};

TrayIcon::TrayIcon(const std::string& id) : id_(CleanId(id)) {
  // The host reads the icon from a file; each project keeps its pictures in a private folder.
  try {
    // A folder that cannot be made is not fatal: iconFolder_ stays empty, and PublishIcon later
    // fails with a message instead.
    iconFolder_ = RuntimeFolder() + "/tray";
    EnsurePrivateFolder(iconFolder_, ::getuid());
  } catch (const std::exception&) {
    iconFolder_.clear();
  }
  menu_ = gtk_menu_new();
  // The sink takes ownership of the menu's floating reference, so the menu survives each indicator
  // that is destroyed; the destructor gives that reference back.
  g_object_ref_sink(menu_);
  CreateIndicator();
  watcherWatch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   TrayIconCallbacks::WatcherAppeared, TrayIconCallbacks::WatcherVanished, this,
                                   nullptr);
}

TrayIcon::~TrayIcon() {
  // The name watch and the timer are stopped before the indicator goes, so that no callback
  // reaches a half-destroyed icon.
  if (watcherWatch_) g_bus_unwatch_name(watcherWatch_);
  CancelRegistrationCheck();
  DestroyIndicator();
  if (menu_) {
    gtk_widget_destroy(static_cast<GtkWidget*>(menu_));
    g_object_unref(menu_);
  }
  // Removes the last picture this icon wrote.
  if (!iconFile_.empty()) std::remove(iconFile_.c_str());
}

void TrayIcon::CreateIndicator() {
  // The indicator starts with an empty icon name; it gets a picture only from the stored iconFile_
  // below or from PublishIcon.
  auto* indicator = app_indicator_new(id_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  indicator_ = indicator;
  g_signal_connect(indicator, "connection-changed", G_CALLBACK(TrayIconCallbacks::ConnectionChanged), this);
  app_indicator_set_menu(indicator, GTK_MENU(menu_));
  if (!title_.empty()) app_indicator_set_title(indicator, title_.c_str());
  if (clickItem_) app_indicator_set_secondary_activate_target(indicator, static_cast<GtkWidget*>(clickItem_));
  if (!iconFile_.empty()) app_indicator_set_icon_full(indicator, iconFile_.c_str(), id_.c_str());
  if (visible_) app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void TrayIcon::DestroyIndicator() {
  if (!indicator_) return;
  auto* indicator = static_cast<AppIndicator*>(indicator_);
  // Disconnecting first keeps the status change and the dispose from calling OnRegistered.
  g_signal_handlers_disconnect_by_data(indicator, this);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  // A stuck indicator may hold references to itself that are never given back; disposing it
  // takes its object path off the bus so that the next one can publish there. The library's
  // dispose lets go of its menu server without forgetting it, so that goes first: the last
  // unref disposes once more.
  g_object_set(indicator, "dbus-menu-server", nullptr, nullptr);
  g_object_run_dispose(G_OBJECT(indicator));
  g_object_unref(indicator);
  indicator_ = nullptr;
}

void TrayIcon::OnRegistered(bool registered) {
  // A successful registration resets rebuilds_, so a later loss of registration gets the full
  // kMaxRebuilds attempts again.
  registered_ = registered;
  if (registered) {
    rebuilds_ = 0;
    CancelRegistrationCheck();
  } else {
    ArmRegistrationCheck();
  }
}

void TrayIcon::OnWatcherPresent(bool present) {
  watcherPresent_ = present;
  if (present) {
    ArmRegistrationCheck();
  } else {
    // With no watcher there is nothing to register with, so the timer stops and the count starts
    // over for the next watcher.
    rebuilds_ = 0;
    CancelRegistrationCheck();
  }
}

void TrayIcon::CancelRegistrationCheck() {
  // The id is checked because 0 means no timer is armed; zeroing it keeps that meaning true after
  // a removal.
  if (registrationCheck_) g_source_remove(registrationCheck_);
  registrationCheck_ = 0;
}

// The indicator registers only once it has an icon; from then on a watcher should take it
// within moments.
void TrayIcon::ArmRegistrationCheck() {
  // For example, after the third rebuild, rebuilds_ is 3, and no further timer is armed until a
  // registration succeeds or the watcher vanishes.
  if (registered_ || !watcherPresent_ || iconFile_.empty() || registrationCheck_ || rebuilds_ >= kMaxRebuilds) return;
  registrationCheck_ = g_timeout_add(kRegistrationGraceMs, TrayIconCallbacks::RegistrationOverdue, this);
}

void TrayIcon::RegistrationOverdue() {
  // The source is already finished once this runs, so the id is cleared before anything could try
  // to remove it.
  registrationCheck_ = 0;
  if (registered_ || !watcherPresent_) return;
  ++rebuilds_;
  // The rebuilt indicator gets the stored title, menu, click item, icon and visibility back from
  // CreateIndicator, and the check is armed again for the next attempt.
  DestroyIndicator();
  CreateIndicator();
  ArmRegistrationCheck();
}

bool TrayIcon::Supported() { return gdk_display_get_default() != nullptr; }

void TrayIcon::SetMenu(const std::vector<TrayMenuItem>& items) {
  GtkWidget* menu = static_cast<GtkWidget*>(menu_);
  // Existing children are destroyed before actions_ is cleared, because their handlers hold
  // pointers into it.
  gtk_container_foreach(GTK_CONTAINER(menu), [](GtkWidget* child, gpointer) { gtk_widget_destroy(child); }, nullptr);
  items_.clear();
  clickHandlers_.clear();
  actions_.clear();
  clickItem_ = nullptr;
  // The fill step is a named std::function so that it can call itself for submenus.
  std::function<void(GtkWidget*, const std::vector<TrayMenuItem>&)> fill = [&](GtkWidget* parent,
                                                                              const std::vector<TrayMenuItem>& list) {
    for (const TrayMenuItem& item : list) {
      GtkWidget* widget;
      if (item.separator) {
        widget = gtk_separator_menu_item_new();
      } else if (item.checkable) {
        widget = gtk_check_menu_item_new_with_mnemonic(MenuMnemonic(item.caption).c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      } else {
        widget = gtk_menu_item_new_with_mnemonic(MenuMnemonic(item.caption).c_str());
      }
      if (!item.children.empty()) {
        GtkWidget* submenu = gtk_menu_new();
        fill(submenu, item.children);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
      } else if (!item.separator) {
        // onClick is copied into a heap object so that its address stays fixed while actions_
        // grows; RunAction receives that address.
        actions_.push_back(std::make_unique<std::function<void()>>(item.onClick));
        gulong handler = g_signal_connect(widget, "activate", G_CALLBACK(RunAction), actions_.back().get());
        // Only leaf items get a handler; an item with a submenu only opens the submenu.
        if (!item.name.empty()) clickHandlers_[item.name] = handler;
      }
      gtk_widget_set_visible(widget, item.visible);
      gtk_menu_shell_append(GTK_MENU_SHELL(parent), widget);
      // When two items share a name, the later one replaces the earlier one in items_ and
      // clickHandlers_.
      if (!item.name.empty()) items_[item.name] = widget;
    }
  };
  fill(menu, items);
  // The indicator exports the menu as it is when it is set; setting it again publishes changes.
  app_indicator_set_menu(static_cast<AppIndicator*>(indicator_), GTK_MENU(menu));
}

void TrayIcon::SetClickItem(const std::string& name) {
  auto found = items_.find(name);
  // An unknown name clears the click target.
  clickItem_ = found == items_.end() ? nullptr : found->second;
  app_indicator_set_secondary_activate_target(static_cast<AppIndicator*>(indicator_), static_cast<GtkWidget*>(clickItem_));
}

void TrayIcon::SetChecked(const std::string& name, bool checked) {
  auto found = items_.find(name);
  // Names that do not belong to a check item are ignored.
  if (found == items_.end() || !GTK_IS_CHECK_MENU_ITEM(found->second)) return;
  // Changing the state emits "activate", the signal of a click: our handler sits that out.
  auto handler = clickHandlers_.find(name);
  if (handler != clickHandlers_.end()) g_signal_handler_block(found->second, handler->second);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(found->second), checked);
  if (handler != clickHandlers_.end()) g_signal_handler_unblock(found->second, handler->second);
}

bool TrayIcon::PublishIcon(void* pixbuf, std::string& error) {
  if (iconFolder_.empty()) {
    error = "No private folder for the tray icon";
    return false;
  }
  // A new name for every picture: hosts cache icons by name.
  std::string file = iconFolder_ + "/" + id_ + "-" + std::to_string(::getpid()) + "-" + std::to_string(++iconSerial_) + ".png";
  GError* saveError = nullptr;
  if (!gdk_pixbuf_save(static_cast<GdkPixbuf*>(pixbuf), file.c_str(), "png", &saveError, nullptr)) {
    // The message is copied into error before the GError is freed.
    error = saveError ? saveError->message : "Cannot write " + file;
    if (saveError) g_error_free(saveError);
    return false;
  }
  app_indicator_set_icon_full(static_cast<AppIndicator*>(indicator_), file.c_str(), id_.c_str());
  // The old file is removed only after the indicator points to the new one. On a failed save the
  // earlier file and icon stay as they were.
  if (!iconFile_.empty()) std::remove(iconFile_.c_str());
  iconFile_ = file;
  // With an icon set, the indicator can now register, so the registration check may start.
  ArmRegistrationCheck();
  return true;
}

bool TrayIcon::SetIconFile(const std::string& path, std::string& error) {
  GError* loadError = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &loadError);
  if (!pixbuf) {
    error = loadError ? loadError->message : "Cannot read " + path;
    if (loadError) g_error_free(loadError);
    return false;
  }
  bool published = PublishIcon(pixbuf, error);
  // PublishIcon does not take the pixbuf, so the reference loaded here is released.
  g_object_unref(pixbuf);
  return published;
}

void TrayIcon::SetBuiltInIcon() {
  GdkPixbuf* pixbuf = DrawBuiltInIcon();
  std::string ignored;
  // SetBuiltInIcon reports nothing, so a failure to publish leaves the icon as it was.
  PublishIcon(pixbuf, ignored);
  g_object_unref(pixbuf);
}

void TrayIcon::SetTooltip(const std::string& text) {
  // Stored so that a rebuilt indicator shows the same title.
  title_ = text;
  app_indicator_set_title(static_cast<AppIndicator*>(indicator_), text.c_str());
}

void TrayIcon::SetVisible(bool visible) {
  // Stored so that a rebuilt indicator has the same status.
  visible_ = visible;
  app_indicator_set_status(static_cast<AppIndicator*>(indicator_),
                           visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

#else

// Without the indicator library the id is kept as given, since nothing ever reads it.
TrayIcon::TrayIcon(const std::string& id) : id_(id) {}
TrayIcon::~TrayIcon() = default;
bool TrayIcon::Supported() { return false; }
void TrayIcon::SetMenu(const std::vector<TrayMenuItem>&) {}
void TrayIcon::SetClickItem(const std::string&) {}
void TrayIcon::SetChecked(const std::string&, bool) {}
bool TrayIcon::SetIconFile(const std::string&, std::string& error) {
  error = "This build has no notification-area support";
  return false;
}
void TrayIcon::SetBuiltInIcon() {}
void TrayIcon::SetTooltip(const std::string&) {}
void TrayIcon::SetVisible(bool) {}
bool TrayIcon::PublishIcon(void*, std::string&) { return false; }

#endif

}  // namespace quorvel::platform
