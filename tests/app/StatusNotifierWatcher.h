#pragma once
// A StatusNotifier watcher and host on a session bus, as a desktop's notification area runs it,
// for tests of the tray icon: who registered, and calls to the item and its menu.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../services/desktop/DesktopTestSupport.h"

namespace quorvel::testing {

using namespace std::chrono_literals;

// A StatusNotifier watcher and host, as a desktop's notification area runs it: it owns the
// watcher's name on the session bus from a thread of its own and remembers who registered.
// A watcher that is still starting up may refuse the first registrations it is sent.
class StatusNotifierWatcher {
 public:
  explicit StatusNotifierWatcher(const std::string& busAddress, int refusals = 0) : refusals_(refusals) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, busAddress, &ready] { Run(busAddress, ready); });
    ok_ = started.get();
  }
  ~StatusNotifierWatcher() {
    if (context_) {
      g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      }, loop_);
    }
    thread_.join();
  }
  bool Ok() const { return ok_; }
  int Refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  // The item that registered: its bus name and object path.
  std::pair<std::string, std::string> Item() {
    std::lock_guard lock(mutex_);
    return item_;
  }
  // A call to the item, made from a helper thread while the caller keeps the main loop going
  // (the item answers from the main loop).
  GVariant* Call(const std::string& path, const char* interface, const char* method, GVariant* parameters) {
    auto [name, unused] = Item();
    std::atomic<bool> done{false};
    GVariant* reply = nullptr;
    g_variant_ref_sink(parameters);
    std::thread caller([&] {
      GError* error = nullptr;
      reply = g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(), interface, method, parameters,
                                          nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
      if (error) {
        ADD_FAILURE() << method << ": " << error->message;
        g_error_free(error);
      }
      done = true;
    });
    PumpUntil([&] { return done.load(); }, 20s);
    caller.join();
    g_variant_unref(parameters);
    return reply;
  }

 private:
  static constexpr const char* kIntrospection =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  static void OnMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* watcher = static_cast<StatusNotifierWatcher*>(self);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      std::string path = service && service[0] == '/' ? service : "/StatusNotifierItem";
      std::lock_guard lock(watcher->mutex_);
      if (watcher->refused_ < watcher->refusals_) {
        ++watcher->refused_;
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "not ready yet");
        return;
      }
      watcher->item_ = {sender, path};
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* OnProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                              GError**, gpointer self) {
    auto* watcher = static_cast<StatusNotifierWatcher*>(self);
    std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    auto [itemName, itemPath] = watcher->Item();
    if (!itemName.empty()) g_variant_builder_add(&items, "s", (itemName + itemPath).c_str());
    return g_variant_builder_end(&items);
  }

  void Run(const std::string& busAddress, std::promise<bool>& ready) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    bool ok = connection_ != nullptr;
    if (ok) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {OnMethod, OnProperty, nullptr, {}};
      ok = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                             nullptr, nullptr) != 0;
      g_dbus_node_info_unref(node);
      GVariant* owned = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ok = ok && owned;
      if (owned) g_variant_unref(owned);
    }
    if (error) g_error_free(error);
    ready.set_value(ok);
    if (ok) g_main_loop_run(loop_);
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  bool ok_ = false;
  std::mutex mutex_;
  std::pair<std::string, std::string> item_;
  const int refusals_;
  int refused_ = 0;
};

// The labels of a dbusmenu layout's children, "-" for separators, with their ids.
inline std::vector<std::pair<int, std::string>> MenuEntries(GVariant* layout) {
  std::vector<std::pair<int, std::string>> entries;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    properties = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    gboolean visible = TRUE;
    g_variant_lookup(properties, "label", "&s", &label);
    g_variant_lookup(properties, "type", "&s", &type);
    g_variant_lookup(properties, "visible", "b", &visible);
    if (visible) entries.emplace_back(id, type && std::string(type) == "separator" ? "-" : (label ? label : ""));
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return entries;
}

// A session bus of its own (dbus-daemon), ended with the object; Address() is "" when none
// could be started.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    std::string daemon = platform::SearchProgramInPath("dbus-daemon");
    if (daemon.empty()) return;
    platform::ChildProcessOptions options;
    options.program = daemon;
    options.arguments = {"--session", "--nofork", "--nopidfile", "--print-address=1"};
    options.output = platform::StreamMode::Pipe;
    // What the daemon says of a refused or dropped client belongs in the test's output.
    options.error = platform::StreamMode::Inherit;
    if (daemon_.Start(options) != 0) return;
    char c;
    while (::read(daemon_.Output().Get(), &c, 1) == 1 && c != '\n') address_ += c;
  }
  const std::string& Address() const { return address_; }

 private:
  platform::ChildProcess daemon_;
  std::string address_;
};

}  // namespace quorvel::testing
