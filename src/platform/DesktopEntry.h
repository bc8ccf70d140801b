#pragma once
// The command line a desktop entry (.desktop file) runs for a URL: its Exec value split into
// arguments with the entry's quoting rules and its field codes replaced, so that wrappers
// ("flatpak run ...", "env VAR=value program", snap launchers) start as the desktop starts them.
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {

// What the field codes %i, %c and %k stand for.
struct DesktopEntryFacts {
  std::string icon;      // Icon key ("" when none)
  std::string name;      // Name key, in the user's language
  std::string location;  // the .desktop file
};

// Splits an Exec value into arguments (double quotes, backslash escapes inside them); nothing
// when the quoting is broken.
std::optional<std::vector<std::string>> SplitDesktopExec(const std::string& exec);

// Puts url where the entry says: %u, %U, %f and %F (alone: the URL as one argument; inside an
// argument: in its place); %i becomes "--icon <icon>" (nothing without an icon), %c the name,
// %k the location, %% a "%"; the deprecated codes and unknown ones go. An entry without a URL
// or file code gets the URL as its last argument.
std::vector<std::string> ExpandDesktopExec(const std::vector<std::string>& arguments, const std::string& url,
                                           const DesktopEntryFacts& facts);

struct DesktopCommand {
  std::string program;                 // argv[0] found on the search path
  std::vector<std::string> arguments;  // the rest, with the URL in place
  std::string entry;                   // the .desktop file it comes from
};

// The command of the desktop's web browser entry for url: the handler of
// x-scheme-handler/http, then of text/html. Nothing when neither has an entry with a runnable
// program.
std::optional<DesktopCommand> DefaultBrowserCommand(const std::string& url);

}  // namespace quorvel::platform
