#pragma once
// Whether the program has a desktop to show windows on. GTK is opened once, on the main thread,
// when a display is there (the dialog provider does it at start-up); without one the program runs
// headless: no tray icon, splash or about windows, no browser, and questions get their default
// answer.
#include <functional>
#include <string>

namespace quorvel::platform {

// True when GTK is built in and a display has been opened in this process.
bool DesktopAvailable();
// Opens GTK on displayName (empty: the display of the environment) unless a display is open
// already. Main thread only. Returns DesktopAvailable().
bool OpenDesktop(const std::string& displayName = "");
// The name of the open display (":99"); "" when headless.
std::string DesktopDisplayName();

// Whether windows can be shown at all: the display this process has opened; in a build without
// GTK, the display the environment names (the one programs started from here would use).
// Main thread only.
bool DisplayPresent();

// What runs when the connection to the display is lost (the X server ended, the session closed):
// on the main thread, from inside the display library, which must never be returned to; the
// handler runs the shutdown and ends the process. From then on DesktopAvailable() is false, and
// what the shutdown still asks of the dead display fails quietly. Without a handler the process
// ends with status 1, as GTK would end it.
void SetDisplayLostHandler(std::function<void()> handler);
bool DisplayLost();

// Writes the one line that says the program runs without a display, at most once per process.
void ReportHeadlessOnce(const std::function<void(const std::string&)>& log);

}  // namespace quorvel::platform
