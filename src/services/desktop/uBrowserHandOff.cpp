/*
 * Turns the browser settings into a launch plan and judges how the launched browser ended, with no
 * I/O of its own. PlanBrowserLaunch takes the parameters from one of three sources: the configured
 * Params run through FormatBrowserParams, a desktop entry's argument list, or the URL alone. It
 * then switches off watching for programs known to hand the page over, such as Firefox, Opera or
 * any name in kHandOffLaunchers. After the browser ends, JudgeBrowserEnd uses IsHandOffExit and
 * the run time to decide between a hand-over, an early end, a close by the user, or nothing.
 */
#include "services/desktop/uBrowserHandOff.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/CommandLine.h"
#include "platform/Paths.h"
#include "platform/Strings.h"

namespace quorvel {
namespace {

// Compared whole and case-sensitively against a program's file name, so "xdg-open" matches but
// "xdg-open2" or "XDG-OPEN" do not.
constexpr std::array<std::string_view, 16> kHandOffLaunchers = {
    "xdg-open",  "gio",       "gvfs-open", "gnome-open", "kde-open",    "kde-open5",   "kde-open6", "kioclient",
    "kioclient5", "kfmclient", "exo-open",  "mimeopen",   "run-mailcap", "see",         "sensible-browser", "wslview"};

constexpr std::string_view kNewWindowSwitch = "-new-window";

// One parsed placeholder. A missing index means the next argument in order, and a missing
// precision means the whole URL.
struct FormatSpec {
  std::optional<size_t> index;
  bool leftAlign = false;
  size_t width = 0;
  std::optional<size_t> precision;
  char type = 0;
};

// Reads decimal digits at text[pos]; a "*" (an integer taken from the arguments) is reported as
// invalid, since the only argument is a string.
bool ReadNumber(std::string_view text, size_t& pos, std::optional<size_t>& number) {
  // A "*" would take the width from an integer argument, which a URL cannot supply. Digits stop at
  // the first non-digit, and a value over one million is refused, which bounds the padding a width
  // can ask for.
  if (pos < text.size() && text[pos] == '*') return false;
  size_t start = pos;
  size_t value = 0;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
    value = value * 10 + static_cast<size_t>(text[pos] - '0');
    if (value > 1'000'000) return false;
    ++pos;
  }
  // Without digits, number keeps its old state and the call still succeeds, so "%s" reads as no
  // index and no width.
  if (pos > start) number = value;
  return true;
}

// Parses "[index:][-][width][.precision]type" after a "%".
bool ParseSpec(std::string_view text, size_t& pos, FormatSpec& spec) {
  // The first number is an index only when ":" follows it; otherwise it is the width. Example
  // "%0:-20.5s": index 0, left-aligned, width 20, precision 5, type 's'. For "%5-s" the width is 5
  // and "-" becomes the type, which is then rejected.
  std::optional<size_t> first;
  if (!ReadNumber(text, pos, first)) return false;
  if (first && pos < text.size() && text[pos] == ':') {
    spec.index = first;
    first.reset();
    ++pos;
  }
  if (!first && pos < text.size() && text[pos] == '-') {
    spec.leftAlign = true;
    ++pos;
  }
  if (!first && !ReadNumber(text, pos, first)) return false;
  spec.width = first.value_or(0);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::optional<size_t> precision;
    if (!ReadNumber(text, pos, precision)) return false;
    // A "." with no digits is precision 0, so the URL is cut to nothing.
    spec.precision = precision.value_or(0);
  }
  if (pos >= text.size()) return false;
  // Lowercased, so "%S" works like "%s".
  spec.type = static_cast<char>(std::tolower(static_cast<unsigned char>(text[pos++])));
  return true;
}

// The arguments as one command line, for messages.
std::string JoinQuoted(const std::vector<std::string>& arguments) {
  std::string line;
  // Arguments are joined with single spaces, each passed through platform::QuoteArgument first.
  for (const std::string& argument : arguments) line += (line.empty() ? "" : " ") + platform::QuoteArgument(argument);
  return line;
}

}  // namespace

std::optional<std::string> FormatBrowserParams(std::string_view params, std::string_view url) {
  std::string result;
  size_t nextArgument = 0;
  size_t pos = 0;
  while (pos < params.size()) {
    char c = params[pos++];
    if (c != '%') {
      result += c;
      continue;
    }
    if (pos < params.size() && params[pos] == '%') {
      result += '%';
      ++pos;
      continue;
    }
    FormatSpec spec;
    if (!ParseSpec(params, pos, spec)) return std::nullopt;
    size_t argument = spec.index.value_or(nextArgument);
    // The index counting carries over from placeholder to placeholder. In "%s %s" the second one
    // gets argument 1, and in "%0:s %s" the second also gets 1; both return nullopt.
    nextArgument = argument + 1;
    // One string argument: anything else is a format that does not fit it.
    if (spec.type != 's' || argument != 0) return std::nullopt;
    std::string text(url.substr(0, spec.precision.value_or(url.size())));
    if (text.size() < spec.width) {
      std::string padding(spec.width - text.size(), ' ');
      text = spec.leftAlign ? text + padding : padding + text;
    }
    result += text;
  }
  return result;
}

bool IsHandOffLauncher(std::string_view programPath) {
  std::string name = platform::FileNameOf(programPath);
  for (std::string_view launcher : kHandOffLaunchers)
    if (name == launcher) return true;
  return false;
}

// Returns "" when neither candidate is non-empty and usable.
std::string ChooseDefaultBrowser(const std::string& associated, const std::string& fallback,
                                 const std::function<bool(const std::string&)>& usable) {
  if (!associated.empty() && usable(associated)) return associated;
  if (!fallback.empty() && usable(fallback)) return fallback;
  return {};
}

TBrowserLaunchPlan PlanBrowserLaunch(const TBrowserLaunchInput& input) {
  TBrowserLaunchPlan plan;
  plan.Program = input.Program;
  plan.Url = input.Url;
  // Watching starts as configured and is only ever switched off below.
  plan.Watch = input.ShutDownOnBrowser;
  plan.InstanceRunning = input.InstanceRunning;
  bool configured = !input.ConfiguredPath.empty();
  bool fromEntry = !configured && !input.EntryArguments.empty();
  if (configured) {
    std::string params = input.Params.empty() ? std::string("%s") : input.Params;
    // An empty Params works as "%s". An invalid format falls back to the URL alone instead of
    // failing the launch.
    plan.Parameters = FormatBrowserParams(params, input.Url).value_or(input.Url);
  } else if (fromEntry) {
    plan.Arguments = input.EntryArguments;
    plan.Parameters = JoinQuoted(plan.Arguments);
  } else {
    plan.Parameters = input.Url;
  }

  std::string name = platform::FileNameOf(input.Program);
  std::string resolvedName = platform::FileNameOf(input.ResolvedProgram.empty() ? input.Program : input.ResolvedProgram);
  // Case-insensitive substring match on either file name, so a link named "browser" that leads to
  // a firefox binary still counts as Firefox.
  auto nameHas = [&](std::string_view word) {
    return FindNoCase(name, word) != std::string::npos || FindNoCase(resolvedName, word) != std::string::npos;
  };
  // Without a running instance, Firefox counts only when the configured Path itself names firefox.
  // A default browser that resolves to Firefox with no instance running stays watched.
  if (nameHas("firefox") &&
      (FindNoCase(input.ConfiguredPath, "firefox") != std::string::npos || input.InstanceRunning)) {
    plan.Watch = false;
    plan.HandOffReason = "Firefox hands the page to its running instance";
    if (FindNoCase(plan.Parameters, kNewWindowSwitch) == std::string::npos) {
      plan.Parameters = std::string(kNewWindowSwitch) + " " + plan.Parameters;
      if (fromEntry) {
        // Just before the page, so that what the entry puts first (a wrapper's options) stays first.
        auto url = std::find(plan.Arguments.begin(), plan.Arguments.end(), input.Url);
        plan.Arguments.insert(url, std::string(kNewWindowSwitch));
        plan.Parameters = JoinQuoted(plan.Arguments);
      }
    }
  } else if (nameHas("opera") && input.InstanceRunning) {
    plan.Watch = false;
    plan.HandOffReason = "Opera hands the page to its running instance";
  } else if (IsHandOffLauncher(name) || IsHandOffLauncher(resolvedName)) {
    plan.Watch = false;
    plan.HandOffReason = name + " hands the page to another program";
  }

  // Parameters written in the configuration follow the command-line rules; the URL alone stays
  // one argument even when it holds blanks.
  if (fromEntry) return plan;
  // Parameters differ from the URL when they were configured or when the Firefox switch was put in
  // front of them; only then are they split into words.
  if (configured || plan.Parameters != input.Url)
    plan.Arguments = platform::SplitArguments(plan.Parameters);
  else
    plan.Arguments = {input.Url};
  return plan;
}

bool IsHandOffExit(bool instanceRunningAtLaunch, bool exitedNormally, int exitCode, long long runMilliseconds,
                   long long handOffWindowMilliseconds) {
  // All four must hold, and the limit is inclusive: 3000 ms with a 3000 ms window still counts as
  // a hand-off.
  return instanceRunningAtLaunch && exitedNormally && exitCode == 0 && runMilliseconds <= handOffWindowMilliseconds;
}

}  // namespace quorvel

namespace quorvel {

// Examples with a 3000 ms window: watched, no instance, exit 0 after 1200 ms gives EndedEarly.
// Unwatched, exit 0 after 500 ms gives Unwatched. Unwatched, exit code 1 after 500 ms gives
// EndedEarly. Watched, after 10000 ms gives Closed.
TBrowserEnd JudgeBrowserEnd(bool watched, bool instanceRunningAtLaunch, bool exitedNormally, int exitCode,
                            long long runMilliseconds, long long earlyWindowMilliseconds) {
  if (IsHandOffExit(instanceRunningAtLaunch, exitedNormally, exitCode, runMilliseconds, earlyWindowMilliseconds))
    return TBrowserEnd::HandedOver;
  bool failed = !exitedNormally || exitCode != 0;
  if (runMilliseconds <= earlyWindowMilliseconds && (watched || failed)) return TBrowserEnd::EndedEarly;
  return watched ? TBrowserEnd::Closed : TBrowserEnd::Unwatched;
}

}  // namespace quorvel
