/*
 * Tracks whether a GTK display is open and what happens when it goes away. OpenDesktop starts GTK
 * with a built argv that carries --display, and on X11 installs Xlib I/O-error handlers. When the
 * connection dies, gDisplayLost is set, so DesktopAvailable reports false and OpenDesktop will not
 * reopen. The Xlib exit handler then calls RunDisplayLostHandler, which runs the registered
 * handler and ends the process. ReportHeadlessOnce uses an atomic flag to write its line only
 * once.
 */
#include "platform/DesktopSession.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include "platform/ProcessEnvironment.h"

#include <unistd.h>

#include <mutex>

#ifdef QUORVEL_HAVE_GTK
#include <gtk/gtk.h>
#endif
#if defined(QUORVEL_HAVE_GTK) && defined(QUORVEL_HAVE_X11)
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#define QUORVEL_DESKTOP_SESSION_X11 1
#endif

namespace quorvel::platform {
namespace {

constexpr const char* kHeadlessLine =
    "0.0.0.0 No display is available: running headless, without tray icon, splash screens or windows";

std::atomic<bool> gHeadlessReported{false};
std::atomic<bool> gDisplayLost{false};
std::mutex gLostHandlerMutex;
std::function<void()> gLostHandler;

// The handler is copied under the lock but called outside it, so it can call SetDisplayLostHandler
// without deadlocking on the non-recursive mutex. _exit(1) ends the process even if the handler
// returns, so control never goes back into Xlib.
[[noreturn]] void RunDisplayLostHandler() {
  std::function<void()> handler;
  {
    std::lock_guard lock(gLostHandlerMutex);
    handler = gLostHandler;
  }
  if (handler) handler();
  ::_exit(1);
}

#ifdef QUORVEL_DESKTOP_SESSION_X11
// GTK's own handler prints a note and ends the process at once, before any shutdown. Ours marks
// the display lost; the exit handler that Xlib calls next runs the shutdown the first time and,
// for the calls the shutdown itself makes on the dead connection, returns (Xlib then lets the
// call fail instead of ending the process).
int OnDisplayIoError(Display*) {
  gDisplayLost = true;
  return 0;
}

void OnDisplayIoErrorExit(Display*, void*) {
  static std::atomic<bool> shuttingDown{false};
  // exchange lets only the first caller run the shutdown. Later calls, made by the shutdown's own
  // requests on the dead connection, return at once.
  if (shuttingDown.exchange(true)) return;
  RunDisplayLostHandler();
}

void WatchForDisplayLoss() {
  GdkDisplay* display = gdk_display_get_default();
  // Under other GDK backends (Wayland) no Xlib handlers are installed.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  XSetIOErrorHandler(OnDisplayIoError);
  XSetIOErrorExitHandler(GDK_DISPLAY_XDISPLAY(display), OnDisplayIoErrorExit, nullptr);
}
#endif

}  // namespace

void SetDisplayLostHandler(std::function<void()> handler) {
  std::lock_guard lock(gLostHandlerMutex);
  gLostHandler = std::move(handler);
}

bool DisplayLost() { return gDisplayLost.load(); }

bool DesktopAvailable() {
#ifdef QUORVEL_HAVE_GTK
  return !gDisplayLost && gdk_display_get_default() != nullptr;
#else
  return false;
#endif
}

bool OpenDesktop(const std::string& displayName) {
#ifdef QUORVEL_HAVE_GTK
  if (DesktopAvailable()) return true;
  // A lost display is never opened again in this process.
  if (gDisplayLost) return false;
  // With no name and neither variable set, there is nothing to open, so GTK is not tried.
  if (displayName.empty() && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return false;
  // gtk_init_check needs a writable argv that starts with a program name. These locals keep the
  // strings alive for the call. For ":99" the list is {"quorvel", "--display", ":99", nullptr} and
  // argc is 3.
  std::string program = "quorvel";
  std::string displayOption = "--display";
  std::string display = displayName;
  std::vector<char*> arguments = {program.data()};
  if (!displayName.empty()) {
    arguments.push_back(displayOption.data());
    arguments.push_back(display.data());
  }
  arguments.push_back(nullptr);
  int argc = static_cast<int>(arguments.size()) - 1;
  char** argv = arguments.data();
  // GTK can start without opening a default display, so DesktopAvailable confirms that one is
  // really open.
  if (!gtk_init_check(&argc, &argv) || !DesktopAvailable()) return false;
#ifdef QUORVEL_DESKTOP_SESSION_X11
  WatchForDisplayLoss();
#endif
  return true;
#else
  (void)displayName;
  return false;
#endif
}

std::string DesktopDisplayName() {
#ifdef QUORVEL_HAVE_GTK
  if (GdkDisplay* display = gdk_display_get_default()) return gdk_display_get_name(display);
#endif
  return {};
}

bool DisplayPresent() {
#ifdef QUORVEL_HAVE_GTK
  return DesktopAvailable();
#else
  // A variable that is set but empty counts as no display.
  auto named = [](const char* name) {
    auto value = ProcessEnvironment::Instance().Get(name);
    return value && !value->empty();
  };
  return named("DISPLAY") || named("WAYLAND_DISPLAY");
#endif
}

void ReportHeadlessOnce(const std::function<void(const std::string&)>& log) {
  if (gHeadlessReported.exchange(true)) return;
  if (log) log(kHeadlessLine);
}

}  // namespace quorvel::platform
