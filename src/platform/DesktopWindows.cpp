/*
 * Finds the top-level X11 windows of a given process on the display GTK has open and asks the
 * window manager to change or close them. FindWindowsOfProcess collects candidates from
 * _NET_CLIENT_LIST and two levels of the root window tree. It keeps windows whose _NET_WM_PID
 * equals the pid and whose WM_CLIENT_MACHINE is empty or this host. Each public function wraps its
 * requests in a GDK error trap, so errors from windows that vanish meanwhile are ignored, and it
 * flushes before popping the trap. Builds without GTK and X11 get stubs with empty results.
 */
#include "platform/DesktopWindows.h"

#include "platform/DesktopSession.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#if defined(QUORVEL_HAVE_GTK) && defined(QUORVEL_HAVE_X11)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#define QUORVEL_DESKTOP_WINDOWS_X11 1
#endif

namespace quorvel::platform {

#ifdef QUORVEL_DESKTOP_WINDOWS_X11
namespace {

// Upper bound of 32-bit items read from one property (_NET_CLIENT_LIST of a busy desktop).
constexpr long kMaxPropertyItems = 65536;

struct XFreeDeleter {
  void operator()(unsigned char* data) const {
    if (data) XFree(data);
  }
};

// A 32-bit-format property as a list of longs (Xlib hands 32-bit items over as long).
std::vector<unsigned long> CardinalList(Display* display, Window window, Atom property, Atom type) {
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* raw = nullptr;
  // The length is counted in 32-bit units, so at most kMaxPropertyItems items are read; whatever
  // "remaining" reports beyond that is dropped.
  if (XGetWindowProperty(display, window, property, 0, kMaxPropertyItems, False, type, &actualType, &actualFormat,
                         &count, &remaining, &raw) != Success)
    return {};
  std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
  // A missing property, a wrong type or a format other than 32 all give an empty list. With format
  // 32, Xlib stores each item in an unsigned long, so count items can be read straight from the
  // buffer.
  if (actualType != type || actualFormat != 32 || !data) return {};
  const auto* items = reinterpret_cast<const unsigned long*>(data.get());
  return std::vector<unsigned long>(items, items + count);
}

std::string StringProperty(Display* display, Window window, Atom property) {
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* raw = nullptr;
  // 1024 32-bit units, which is up to 4096 bytes of text. Any type with format 8 is accepted, and
  // count is then the number of bytes.
  if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &actualType, &actualFormat,
                         &count, &remaining, &raw) != Success)
    return {};
  std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
  if (actualFormat != 8 || !data) return {};
  return std::string(reinterpret_cast<const char*>(data.get()), count);
}

std::vector<Window> ChildrenOf(Display* display, Window window) {
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return {};
  std::vector<Window> result(children, children + count);
  if (children) XFree(children);
  return result;
}

std::string ThisMachine() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is never written, so the name stays terminated even
  // if gethostname truncates it.
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

Display* GtkX11Display() {
  // After the display is lost this returns null, so no request goes out on the dead connection.
  if (DisplayLost()) return nullptr;
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(display);
}

// Windows the window manager lists; without one, the children of the root window and their
// children (a frame holds its client one level down).
std::vector<Window> CandidateWindows(Display* display) {
  Window root = DefaultRootWindow(display);
  Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
  std::vector<Window> candidates;
  // A window can show up both here and in the tree walk; FindWindowsOfProcess removes the
  // duplicates.
  for (unsigned long window : CardinalList(display, root, clientList, XA_WINDOW)) candidates.push_back(window);
  for (Window top : ChildrenOf(display, root)) {
    candidates.push_back(top);
    for (Window inner : ChildrenOf(display, top)) candidates.push_back(inner);
  }
  return candidates;
}

std::vector<Window> FindWindowsOfProcess(Display* display, pid_t pid) {
  Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  std::string machine = ThisMachine();
  std::vector<Window> found;
  for (Window window : CandidateWindows(display)) {
    std::vector<unsigned long> owner = CardinalList(display, window, pidAtom, XA_CARDINAL);
    // The property must hold exactly one value equal to the pid.
    if (owner.size() != 1 || static_cast<pid_t>(owner[0]) != pid) continue;
    std::string clientMachine = StringProperty(display, window, XA_WM_CLIENT_MACHINE);
    // The same pid on another host is a different process. Windows that do not set
    // WM_CLIENT_MACHINE are still accepted.
    if (!clientMachine.empty() && clientMachine != machine) continue;
    bool seen = false;
    // Linear search over the windows found so far, so each window is returned once.
    for (Window known : found) seen = seen || known == window;
    if (!seen) found.push_back(window);
  }
  return found;
}

bool AcceptsDeleteWindow(Display* display, Window window, Atom deleteWindow) {
  Atom* protocols = nullptr;
  int count = 0;
  if (!XGetWMProtocols(display, window, &protocols, &count)) return false;
  bool accepts = false;
  for (int i = 0; i < count; ++i) accepts = accepts || protocols[i] == deleteWindow;
  if (protocols) XFree(protocols);
  return accepts;
}

bool WindowManagerRuns(Display* display) {
  Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  // A window manager counts as running when the root window has _NET_SUPPORTING_WM_CHECK, since
  // the state requests need one to act on them.
  return !CardinalList(display, DefaultRootWindow(display), check, XA_WINDOW).empty();
}

bool Viewable(Display* display, Window window) {
  XWindowAttributes attributes;
  // IsViewable means the window and all its ancestors are mapped. Any other window is skipped by
  // SetWindowStateOfProcess.
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// EWMH: the window manager changes _NET_WM_STATE when the root window is asked to.
void AskMaximized(Display* display, Window window) {
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;  // _NET_WM_STATE_ADD
  event.xclient.data.l[1] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False));
  event.xclient.data.l[2] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  event.xclient.data.l[3] = 1;  // asked by an application
  // EWMH client messages go to the root window with the substructure masks, so that the window
  // manager receives them.
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace

WindowStateResult SetWindowStateOfProcess(pid_t pid, WindowState state) {
  Display* display = GtkX11Display();
  if (!display) return {0, "the display is not an X11 display"};
  // Normal needs no request, so it returns the default result before checking for a window
  // manager.
  if (state == WindowState::Normal) return {};
  if (!WindowManagerRuns(display)) return {0, "no window manager runs on the display"};
  GdkDisplay* gdkDisplay = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdkDisplay);
  int asked = 0;
  for (Window window : FindWindowsOfProcess(display, pid)) {
    if (!Viewable(display, window)) continue;
    int screen = DefaultScreen(display);
    if (state == WindowState::Maximized) AskMaximized(display, window);
    if (state == WindowState::Minimized) XIconifyWindow(display, window, screen);
    // Hidden withdraws the window: XWithdrawWindow unmaps it and tells the window manager it is
    // gone.
    if (state == WindowState::Hidden) XWithdrawWindow(display, window, screen);
    ++asked;
  }
  XFlush(display);
  gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
  // The count is the number of windows a request was sent to, not confirmed changes.
  return {asked, asked ? "" : "no visible window of the browser was found"};
}

std::vector<DesktopWindowId> WindowsOfProcess(pid_t pid) {
  Display* display = GtkX11Display();
  // A pid of zero or below is rejected without looking at any window.
  if (!display || pid <= 0) return {};
  GdkDisplay* gdkDisplay = gdk_display_get_default();
  // Windows may vanish while we look at them; their errors are expected and ignored.
  gdk_x11_display_error_trap_push(gdkDisplay);
  std::vector<Window> windows = FindWindowsOfProcess(display, pid);
  gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
  return std::vector<DesktopWindowId>(windows.begin(), windows.end());
}

int AskWindowsOfProcessToClose(pid_t pid) {
  Display* display = GtkX11Display();
  if (!display || pid <= 0) return 0;
  GdkDisplay* gdkDisplay = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdkDisplay);
  Atom protocolsAtom = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
  int asked = 0;
  for (Window window : FindWindowsOfProcess(display, pid)) {
    // Only windows that list WM_DELETE_WINDOW in WM_PROTOCOLS are asked. Others are left alone,
    // since nothing else is done to close them.
    if (!AcceptsDeleteWindow(display, window, deleteWindow)) continue;
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocolsAtom;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(deleteWindow);
    event.xclient.data.l[1] = CurrentTime;
    // A nonzero result only means the event was queued for sending. The window may still decide
    // not to close.
    if (XSendEvent(display, window, False, NoEventMask, &event)) ++asked;
  }
  XFlush(display);
  gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
  return asked;
}

#else

// Without X11 no windows are ever found or asked.
std::vector<DesktopWindowId> WindowsOfProcess(pid_t) { return {}; }
int AskWindowsOfProcessToClose(pid_t) { return 0; }
WindowStateResult SetWindowStateOfProcess(pid_t, WindowState) { return {0, "this build has no X11 support"}; }

#endif

}  // namespace quorvel::platform
