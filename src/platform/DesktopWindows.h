#pragma once
// The top-level windows of another program on the desktop, found and asked to close the way a
// window manager does when the user clicks a window's close button. Works on an X11 display
// opened by GTK (also XWayland); elsewhere nothing is found. Main thread only.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::platform {

using DesktopWindowId = unsigned long;

// Client windows (also those inside window-manager frames) whose _NET_WM_PID is pid and whose
// WM_CLIENT_MACHINE, when set, is this machine. The caller makes sure pid is still its own
// unreaped child, so the number cannot belong to another process.
std::vector<DesktopWindowId> WindowsOfProcess(pid_t pid);

// Sends WM_DELETE_WINDOW to every window of pid that accepts it; returns how many were asked.
int AskWindowsOfProcessToClose(pid_t pid);

enum class WindowState { Normal, Minimized, Maximized, Hidden };

struct WindowStateResult {
  int windows = 0;     // visible windows of the process that were asked
  std::string reason;  // why nothing could be asked ("" when windows were)
};

// Asks the window manager to show the visible windows of pid in state (Normal leaves them as
// they are). Nothing is asked without an X11 display or a window manager (the reason says so).
WindowStateResult SetWindowStateOfProcess(pid_t pid, WindowState state);

}  // namespace quorvel::platform
