/*
 * Finds the running processes of the current user that are instances of a given program.
 * IdentityOf follows a program path through launchers (snap links, "flatpak run", env, and shell
 * scripts whose exec line names another program) to the executable, snap name or Flatpak
 * application id that identifies it. RunningInstancesOf scans /proc, builds ProcessFacts from each
 * process's exe link, its first two arguments and, when the identity has an application id, its
 * .flatpak-info, and IsInstanceOf matches these against the identity. Scripts are read by
 * heuristics: only assignments and exec lines are understood, and anything unclear yields an empty
 * result rather than a guess.
 */
#include "platform/RunningPrograms.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include "platform/CommandLine.h"
#include "platform/Paths.h"
#include "platform/Strings.h"

namespace quorvel::platform {
namespace {

// argv[0] and argv[1] are all that identify a program or the script an interpreter runs.
constexpr size_t kArgumentsRead = 2;
// Launchers lead to launchers (a link to a script that execs a program); deeper is a loop.
constexpr int kMaxLauncherDepth = 4;
// Launcher scripts are short; a larger file is not read as one.
constexpr std::streamsize kMaxScriptBytes = 256 * 1024;
// A program started from here is identified by its snap name, which is the file name up to its
// first dot ("/snap/bin/foo.bar" gives "foo").
constexpr std::string_view kSnapLaunchers = "/snap/bin/";
// The kernel appends this to a /proc exe link whose file was removed or replaced, so it is
// stripped before comparing.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Programs that run another program named in their arguments: a script execing one of them
// does not lead to the browser itself.
constexpr std::array<std::string_view, 12> kInterpreters = {"sh",   "bash", "dash",  "zsh",  "ksh",  "python",
                                                             "perl", "ruby", "node",  "java", "mono", "env"};

// True only for a non-empty all-digit name, as /proc uses for process folders; "" and "self" give
// false.
bool IsNumber(const char* text) {
  if (!*text) return false;
  for (; *text; ++text)
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  return true;
}

// readlink does not terminate the text, so the returned length bounds it. A link that cannot be
// read gives "".
std::string ReadLink(const std::string& path) {
  char target[PATH_MAX];
  ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// Keeps at most the first kArgumentsRead NUL-separated words. A shorter command line or an
// unreadable file gives fewer.
std::vector<std::string> ReadArguments(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> arguments;
  std::string argument;
  while (arguments.size() < kArgumentsRead && std::getline(in, argument, '\0')) arguments.push_back(argument);
  return arguments;
}

// The application id a Flatpak sandbox writes into its own root.
std::string SandboxAppOf(const std::string& procFolder) {
  // Only name= inside the [Application] section counts, because each section header resets
  // inApplication. A missing file or key gives "".
  std::ifstream info(procFolder + "/root/.flatpak-info");
  std::string line;
  bool inApplication = false;
  while (std::getline(info, line)) {
    line = Trim(line);
    if (!line.empty() && line.front() == '[') inApplication = line == "[Application]";
    if (inApplication && line.rfind("name=", 0) == 0) return line.substr(5);
  }
  return {};
}

// Falls back to the path unchanged when it cannot be resolved, so callers always get something to
// compare.
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : path;
}

// A file shorter than two bytes fails the read and is not a script.
bool IsScript(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char head[2] = {};
  return file.read(head, 2) && head[0] == '#' && head[1] == '!';
}

// Matches by name prefix followed by the end, a digit or a dot: "python3.11" and "bash" match,
// "shellcheck" does not ('e' after "sh").
bool IsInterpreter(const std::string& path) {
  std::string name = FileNameOf(path);
  for (std::string_view interpreter : kInterpreters)
    if (name.rfind(interpreter, 0) == 0 &&
        (name.size() == interpreter.size() || std::isdigit(static_cast<unsigned char>(name[interpreter.size()])) ||
         name[interpreter.size()] == '.'))
      return true;
  return false;
}

// $NAME and ${NAME} replaced from vars; false when a variable is not known.
bool Substitute(const std::string& text, const std::map<std::string, std::string>& vars, std::string& result) {
  result.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    // Command substitution cannot be resolved, so the text is given up.
    if (text[i] == '`') return false;
    if (text[i] != '$') {
      result += text[i];
      continue;
    }
    bool braced = i + 1 < text.size() && text[i + 1] == '{';
    size_t start = i + (braced ? 2 : 1);
    size_t end = start;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
    // Fails on a bare "$", on "$(", on "$1"-style names (the digit is read as a name "1" that vars
    // lack), and on an unclosed "${NAME".
    if (end == start || (braced && (end >= text.size() || text[end] != '}'))) return false;
    auto found = vars.find(text.substr(start, end - start));
    if (found == vars.end()) return false;
    result += found->second;
    // i lands on the closing brace or the last name character, and the loop's ++i steps past it.
    // Example: "${HERE}/bin" with HERE=/opt/app gives "/opt/app/bin".
    i = braced ? end : end - 1;
  }
  return true;
}

// Splits by shell quoting rules. Text glib cannot parse gives an empty list.
std::vector<std::string> ShellWords(const std::string& text) {
  int count = 0;
  char** words = nullptr;
  if (!g_shell_parse_argv(text.c_str(), &count, &words, nullptr)) return {};
  std::vector<std::string> result(words, words + count);
  g_strfreev(words);
  return result;
}

// A bare name is searched in PATH and a name with a slash is taken as it is. The result is
// canonical, or "" when the file does not exist.
std::string LocateCommand(const std::string& command) {
  std::string found = command.find('/') == std::string::npos ? SearchProgramInPath(command) : command;
  return found.empty() || !FileExists(found) ? std::string() : RealPath(found);
}

// The word `env` runs: its options and NAME=value assignments come first.
size_t EnvCommandIndex(const std::vector<std::string>& arguments) {
  // -u and -C take a value, so they skip two words, other options and assignments skip one, and
  // "--" ends them. Example: ["-u","HOME","A=1","app"] gives 3.
  size_t i = 0;
  while (i < arguments.size()) {
    const std::string& word = arguments[i];
    if (word == "--") return i + 1;
    if (word == "-u" || word == "--unset" || word == "-C" || word == "--chdir") {
      i += 2;
    } else if (word.starts_with('-') || word.find('=') != std::string::npos) {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

// The application id after "run" and its options.
std::string FlatpakApp(const std::vector<std::string>& arguments) {
  // Without "run", i ends at the size and nothing is returned. Example:
  // ["run","--user","org.x.App"] gives "org.x.App".
  size_t i = 0;
  while (i < arguments.size() && arguments[i] != "run") ++i;
  for (++i; i < arguments.size(); ++i)
    if (!arguments[i].starts_with('-')) return arguments[i];
  return {};
}

}  // namespace

// Reads at most kMaxScriptBytes. It returns the resolved program of the first exec line that can
// be resolved, or "" when there is none or it is an interpreter.
std::string ProgramExecutedByScript(const std::string& scriptPath) {
  std::ifstream file(scriptPath, std::ios::binary);
  std::string text(kMaxScriptBytes, '\0');
  file.read(text.data(), kMaxScriptBytes);
  text.resize(static_cast<size_t>(file.gcount()));
  if (!text.starts_with("#!")) return {};
  std::string ownFolder = FolderOf(RealPath(scriptPath));
  std::map<std::string, std::string> vars;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    // Stripping these prefixes lets "export A=1" count as an assignment.
    for (std::string_view keyword : {"export ", "readonly "})
      if (line.starts_with(keyword)) line = Trim(line.substr(keyword.size()));
    size_t equals = line.find('=');
    // An assignment is a name of letters, digits and '_' that does not start with a digit,
    // directly followed by '='. "A_1=x" qualifies, "1A=x" and "exec A=b" do not.
    bool assignment = equals != std::string::npos && equals > 0 &&
                      line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") == equals &&
                      !std::isdigit(static_cast<unsigned char>(line.front()));
    if (assignment) {
      std::string name = line.substr(0, equals);
      std::string value = line.substr(equals + 1);
      if (vars.count(name)) continue;  // the first value is the one the script runs with
      // HERE=$(dirname "$(readlink -f "$0")") and the like: the script's own folder.
      if (value.find("dirname") != std::string::npos &&
          (value.find("$0") != std::string::npos || value.find("${0}") != std::string::npos)) {
        vars[name] = ownFolder;
        continue;
      }
      std::vector<std::string> words = ShellWords(value);
      std::string substituted;
      // Only a value that is one shell word with known variables is kept. A dropped name later
      // makes Substitute fail on any exec that uses it.
      if (words.size() == 1 && Substitute(words[0], vars, substituted)) vars[name] = substituted;
      continue;
    }
    if (!line.starts_with("exec ")) continue;
    std::vector<std::string> words = ShellWords(line.substr(5));
    size_t i = 0;
    while (i < words.size() && words[i].starts_with('-')) i += words[i] == "-a" ? 2 : 1;
    std::string command;
    // An exec whose command cannot be resolved is passed over and the next exec line is tried.
    if (i >= words.size() || !Substitute(words[i], vars, command)) continue;
    std::string program = LocateCommand(command);
    if (program.empty()) continue;
    // An exec of an interpreter ends the search with "", since the program it runs is in its
    // arguments.
    return IsInterpreter(program) ? std::string() : program;
  }
  return {};
}

ProgramIdentity IdentityOf(const std::string& programPath, const std::vector<std::string>& arguments) {
  ProgramIdentity identity{programPath, RealPath(programPath), {}, {}, {}};
  std::string current = programPath;
  std::vector<std::string> rest = arguments;
  // Each step either identifies the program and returns, or moves current to the next program.
  // After kMaxLauncherDepth steps, identity keeps the last executable found.
  for (int depth = 0; depth < kMaxLauncherDepth && !current.empty(); ++depth) {
    // Tested on the unresolved path, since /snap/bin entries are links that resolve elsewhere.
    if (current.starts_with(kSnapLaunchers)) {
      std::string name = FileNameOf(current);
      identity.snapName = name.substr(0, name.find('.'));
      return identity;
    }
    std::string resolved = RealPath(current);
    std::string name = FileNameOf(resolved);
    if (name == "flatpak") {
      identity.sandboxApp = FlatpakApp(rest);
      return identity;
    }
    if (name == "env") {
      size_t command = EnvCommandIndex(rest);
      if (command >= rest.size()) break;
      current = rest[command].find('/') == std::string::npos ? SearchProgramInPath(rest[command]) : rest[command];
      // Continues with env's command and what follows it: "env A=1 flatpak run app" leaves current
      // at flatpak and rest ["run","app"].
      rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(command) + 1);
      continue;
    }
    // Set before the script test, so when a script's target cannot be found the script itself
    // stays the executable.
    identity.executable = resolved;
    if (!IsScript(resolved)) return identity;
    current = ProgramExecutedByScript(resolved);
    // The script's own arguments are not known, so none are carried on.
    rest.clear();
  }
  return identity;
}

// Matches on the exe link, on the second argument (the script an interpreter runs) against any
// form of the program's path, on the Flatpak id, or on an exe under /snap/NAME/.
bool IsInstanceOf(const ProcessFacts& process, const ProgramIdentity& program) {
  std::string executable = process.executable;
  if (executable.ends_with(kDeletedSuffix)) executable.resize(executable.size() - kDeletedSuffix.size());
  if (!program.executable.empty() && executable == program.executable) return true;
  if (process.arguments.size() > 1) {
    const std::string& script = process.arguments[1];
    if (script == program.path || script == program.resolvedPath ||
        (!program.executable.empty() && script == program.executable))
      return true;
  }
  if (!program.sandboxApp.empty() && process.sandboxApp == program.sandboxApp) return true;
  return !program.snapName.empty() && executable.starts_with("/snap/" + program.snapName + "/");
}

// Considers only /proc folders owned by our real uid and skips except. A process that ends
// mid-scan fails stat and is skipped. An unopenable /proc gives no instances.
std::vector<pid_t> RunningInstancesOf(const ProgramIdentity& program, pid_t except) {
  std::vector<pid_t> instances;
  struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return instances;
  uid_t self = ::getuid();
  while (dirent* entry = ::readdir(proc.get())) {
    if (!IsNumber(entry->d_name)) continue;
    std::string folder = std::string("/proc/") + entry->d_name;
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || info.st_uid != self) continue;
    ProcessFacts facts{static_cast<pid_t>(std::atol(entry->d_name)), ReadLink(folder + "/exe"),
                       ReadArguments(folder + "/cmdline"), {}};
    // .flatpak-info is read only when the identity has an application id to compare.
    if (!program.sandboxApp.empty()) facts.sandboxApp = SandboxAppOf(folder);
    if (facts.pid != except && IsInstanceOf(facts, program)) instances.push_back(facts.pid);
  }
  return instances;
}

}  // namespace quorvel::platform
