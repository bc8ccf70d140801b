#pragma once
// How a browser launch is put together: the browser program, its parameters with the home page
// in them, and whether the program may end when that browser process ends. Some browsers hand
// the page to an instance that already runs and end at once; watching such a launch would end
// the program while the user still looks at the page. Pure logic; the launch thread does the I/O.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Params is a format with the URL as its single string argument: "%s", "%0:s", "%-40s",
// "%.10s" and "%%" work; a placeholder that needs another type ("%d") or a second argument
// ("%s %s", "%1:s") makes the whole format invalid, and then nothing is returned.
std::optional<std::string> FormatBrowserParams(std::string_view params, std::string_view url);

// Programs that pass a page or document to another program and end at once (xdg-open, gio,
// sensible-browser, ...), judged by file name.
bool IsHandOffLauncher(std::string_view programPath);

// The default browser: the program the desktop associates with web pages, else the fallback
// (the system's alternative for x-www-browser); a candidate counts only when usable says so.
std::string ChooseDefaultBrowser(const std::string& associated, const std::string& fallback,
                                 const std::function<bool(const std::string&)>& usable);

struct TBrowserLaunchInput {
  std::string ConfiguredPath;  // [Browser] Path as written ("" means the default browser)
  std::string Program;         // the program to start
  std::string ResolvedProgram; // the file it leads to through links ("" or Program when none)
  std::string Params;          // [Browser] Params with variables expanded; ignored without Path
  // The default browser's arguments as its desktop entry puts them, the URL in its place
  // (empty: the URL alone); ignored with Path.
  std::vector<std::string> EntryArguments;
  std::string Url;             // the home page, variables expanded
  bool ShutDownOnBrowser = false;
  bool InstanceRunning = false;  // another instance of Program runs for this user
};

struct TBrowserLaunchPlan {
  std::string Program;
  std::string Parameters;              // as the user configured them, for messages
  std::vector<std::string> Arguments;  // what the program receives
  std::string Url;
  bool Watch = false;                  // end the program when this browser process ends
  bool InstanceRunning = false;        // a quick clean exit may then be a hand-off
  std::string HandOffReason;           // why watching was switched off, "" when it was not
};

// Builds the launch with the hand-off rules (file names of Program and ResolvedProgram alike):
// - a program whose file name contains "firefox": when Path names firefox or an instance runs,
//   it hands the page over, so no watching, and "-new-window " goes in front of the parameters
//   unless they already hold "-new-window";
// - "opera" with an instance running: no watching;
// - a hand-off launcher: no watching.
TBrowserLaunchPlan PlanBrowserLaunch(const TBrowserLaunchInput& input);

// A watched browser that ends with status 0 soon after its start while another instance of it
// ran has handed the page to that instance: it was not closed by the user.
bool IsHandOffExit(bool instanceRunningAtLaunch, bool exitedNormally, int exitCode, long long runMilliseconds,
                   long long handOffWindowMilliseconds);

enum class TBrowserEnd {
  HandedOver,  // to the running instance the launch recognised: nothing to do
  EndedEarly,  // within the window, not a recognised hand-over: the user is told, the program stays
  Closed,      // a watched browser the user closed: the program ends as configured
  Unwatched,   // nothing follows
};

// What the end of a launched browser means. One that ends within the window without a
// recognised hand-over failed to start or gave the page to an instance the launch did not
// recognise; that ends nothing, but is worth telling when it was watched or failed.
TBrowserEnd JudgeBrowserEnd(bool watched, bool instanceRunningAtLaunch, bool exitedNormally, int exitCode,
                            long long runMilliseconds, long long earlyWindowMilliseconds);

}  // namespace quorvel
