#pragma once
// The top-level windows of another program on the desktop, found and asked to close the way a
// window manager does when the user clicks a window's close button. Works on an X11 display
// opened by GTK (also XWayland); elsewhere nothing is found. Main thread only.
#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace quorvel::platform {

using DesktopWindowId = unsigned long;

// Client windows (also those inside window-manager frames) whose _NET_WM_PID is pid and whose
// WM_CLIENT_MACHINE, when set, is this machine. The caller makes sure pid is still its own
// unreaped child, so the number cannot belong to another process.
std::vector<DesktopWindowId> WindowsOfProcess(pid_t pid);

// Sends WM_DELETE_WINDOW to every window of pid that accepts it; returns how many were asked.
int AskWindowsOfProcessToClose(pid_t pid);

}  // namespace quorvel::platform
