/*
 * Builds the command a desktop entry runs for a URL. DefaultBrowserCommand asks GIO for the
 * default handler of the http scheme, then for text/html, and hands each to CommandOf. CommandOf
 * splits the entry's command line with SplitDesktopExec, gathers the icon, name and file path, and
 * replaces field codes with ExpandDesktopExec. It then looks up argv[0] on the search path, so the
 * first candidate with a runnable program wins. GIO objects are released through AppInfoPtr.
 */
#include "platform/DesktopEntry.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <memory>

#include "platform/CommandLine.h"

namespace quorvel::platform {
namespace {

constexpr const char* kBrowserUriScheme = "http";
constexpr const char* kBrowserContentType = "text/html";

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
using AppInfoPtr = std::unique_ptr<GAppInfo, GObjectUnref>;

bool IsUrlCode(char code) { return code == 'u' || code == 'U' || code == 'f' || code == 'F'; }

// Takes over a string GLib allocated: it copies the text ("" for null) and frees the original with
// g_free.
std::string OwnedString(char* text) {
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

std::optional<DesktopCommand> CommandOf(GAppInfo* info, const std::string& url) {
  // Only a GDesktopAppInfo has the Icon key and a file name, so any other kind of GAppInfo gives
  // no command.
  if (!info || !G_IS_DESKTOP_APP_INFO(info)) return std::nullopt;
  auto* entry = G_DESKTOP_APP_INFO(info);
  const char* exec = g_app_info_get_commandline(info);
  if (!exec) return std::nullopt;
  std::optional<std::vector<std::string>> split = SplitDesktopExec(exec);
  if (!split || split->empty()) return std::nullopt;
  DesktopEntryFacts facts;
  facts.icon = OwnedString(g_desktop_app_info_get_string(entry, "Icon"));
  facts.name = g_app_info_get_name(info) ? g_app_info_get_name(info) : "";
  facts.location = g_desktop_app_info_get_filename(entry) ? g_desktop_app_info_get_filename(entry) : "";
  std::vector<std::string> expanded = ExpandDesktopExec(*split, url, facts);
  DesktopCommand command;
  // The vector is never empty here: when field codes drop every word, ExpandDesktopExec still
  // appends the URL. An empty program rejects this entry, so DefaultBrowserCommand goes on to the
  // text/html handler.
  command.program = SearchProgramInPath(expanded.front());
  if (command.program.empty()) return std::nullopt;
  command.arguments.assign(expanded.begin() + 1, expanded.end());
  command.entry = facts.location;
  return command;
}

}  // namespace

std::optional<std::vector<std::string>> SplitDesktopExec(const std::string& exec) {
  // The entry's quoting is a subset of the shell's word rules, without any expansion.
  int count = 0;
  char** words = nullptr;
  // On success GLib allocates the null-terminated word array; it is copied and freed right after.
  if (!g_shell_parse_argv(exec.c_str(), &count, &words, nullptr)) return std::nullopt;
  std::vector<std::string> arguments(words, words + count);
  g_strfreev(words);
  return arguments;
}

std::vector<std::string> ExpandDesktopExec(const std::vector<std::string>& arguments, const std::string& url,
                                           const DesktopEntryFacts& facts) {
  std::vector<std::string> result;
  bool urlPlaced = false;
  for (const std::string& argument : arguments) {
    if (argument == "%i") {
      if (!facts.icon.empty()) result.insert(result.end(), {"--icon", facts.icon});
      continue;
    }
    std::string expanded;
    bool onlyCodes = true;  // an argument made of dropped codes alone is dropped
    for (size_t i = 0; i < argument.size(); ++i) {
      // A '%' at the very end has no code after it and is kept as a literal character.
      if (argument[i] != '%' || i + 1 == argument.size()) {
        expanded += argument[i];
        onlyCodes = false;
        continue;
      }
      // The pre-increment uses up the code character too, so "%U" adds the URL once and nothing
      // more.
      char code = argument[++i];
      if (IsUrlCode(code)) {
        expanded += url;
        urlPlaced = true;
        onlyCodes = false;
      } else if (code == '%') {
        expanded += '%';
        onlyCodes = false;
      } else if (code == 'c') {
        expanded += facts.name;
        onlyCodes = false;
      } else if (code == 'k') {
        expanded += facts.location;
        onlyCodes = false;
      }
    }
    // Keeps an argument that had text even if it expanded to nothing: "%c" with an empty name
    // gives an empty argument, while "%d" alone is dropped.
    if (!expanded.empty() || !onlyCodes) result.push_back(expanded);
  }
  // For example, the words "browser --new-window" become "browser --new-window <url>".
  if (!urlPlaced) result.push_back(url);
  return result;
}

std::optional<DesktopCommand> DefaultBrowserCommand(const std::string& url) {
  // A null result is fine: CommandOf rejects it and GObjectUnref skips the unref.
  AppInfoPtr byScheme(g_app_info_get_default_for_uri_scheme(kBrowserUriScheme));
  if (auto command = CommandOf(byScheme.get(), url)) return command;
  AppInfoPtr byType(g_app_info_get_default_for_type(kBrowserContentType, FALSE));
  return CommandOf(byType.get(), url);
}

}  // namespace quorvel::platform
