/*
 * Runs a program as another user through sudo or su, driven over a new pseudo-terminal. Start
 * checks the options and builds the tool's arguments and environment before forking. The child
 * makes the terminal its controlling one and executes the tool, reporting an exec failure through
 * a close-on-exec pipe. The parent reads the tool's words, types the password once when asked, and
 * returns when a start script prints a random marker; output after the marker goes into a bounded
 * buffer. Drain, Reap, Wait and Stop then share the terminal, the pid, its pidfd and the saved
 * exit status.
 */
#include "platform/RunAs.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/PidFd.h"
#include "platform/PrivateFile.h"
#include "platform/ProcessEnvironment.h"
#include "platform/Strings.h"

namespace quorvel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Announces the start on the terminal ($0 is the start marker), then becomes the program. The
// program and its arguments are positional parameters: the shell never reads them as text.
constexpr const char* kStartScript = "printf '%s\\n' \"$0\"; exec \"$@\"";
constexpr const char* kShell = "/bin/sh";

// Loader and interpreter variables that make a program run code of the caller's choosing.
constexpr std::array<std::string_view, 8> kUnsafeVariables = {
    "BASH_ENV", "ENV", "PERL5LIB", "PERL5OPT", "PYTHONPATH", "PYTHONSTARTUP", "RUBYOPT", "GCONV_PATH"};

// Compares after removing trailing slashes and only at component boundaries: "/home/u/bin/" is
// inside "/home/u", "/home/user" is not, and every absolute path is inside "/".
bool IsInside(std::string_view path, std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (folder.empty()) return false;
  if (path == folder) return true;
  return path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
         (folder == "/" || path[folder.size()] == '/');
}

// Keeps, in order, the absolute entries that lie outside every untrusted folder. For example,
// "bin::/usr/bin:/home/u/bin" with "/home/u" untrusted gives "/usr/bin"; if nothing is left,
// kSafePath is used.
std::string CleanPath(std::string_view value, const std::vector<std::string>& untrustedFolders) {
  std::string result;
  for (const std::string& entry : SplitString(value, ':')) {
    if (entry.empty() || entry.front() != '/') continue;  // relative: the current folder
    bool untrusted = std::any_of(untrustedFolders.begin(), untrustedFolders.end(),
                                 [&](const std::string& folder) { return IsInside(entry, folder); });
    if (untrusted) continue;
    if (!result.empty()) result += ':';
    result += entry;
  }
  return result.empty() ? std::string(kSafePath) : result;
}

// Twelve random bytes as 24 lower-case hex digits. The token makes both markers unique to this
// start, so they are not confused with ordinary output.
std::string RandomToken() {
  std::array<unsigned char, 12> bytes{};
  if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    // Only an unreadable kernel source gets here; the time still makes the marker unguessable
    // for the program, which cannot see it before it runs.
    auto now = Clock::now().time_since_epoch().count();
    // Copies as many bytes of the clock count as fit; the rest stay zero.
    std::memcpy(bytes.data(), &now, std::min(sizeof now, bytes.size()));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// A terminal that echoes nothing and turns no typed byte into a signal or an edit: the password
// travels as it is, and is never sent back to us.
termios QuietTerminal() {
  // Starts from all zeros, so with ECHO and ISIG absent from c_lflag nothing is echoed and no byte
  // raises a signal. ICANON keeps line input, so the tool gets the password at the newline.
  // OPOST|ONLCR turns the tool's "\n" into "\r\n", which is why Trimmed drops "\r".
  termios term{};
  term.c_iflag = 0;
  term.c_oflag = OPOST | ONLCR;
  term.c_cflag = CS8 | CREAD | CLOCAL;
  term.c_lflag = ICANON;
  for (cc_t& c : term.c_cc) c = _POSIX_VDISABLE;
  term.c_cc[VMIN] = 1;
  term.c_cc[VTIME] = 0;
  cfsetispeed(&term, B38400);
  cfsetospeed(&term, B38400);
  return term;
}

// Searching again from the same position after each erase also removes an occurrence that the
// erase joins together.
void ReplaceAllIn(std::string& text, const std::string& what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

// Counts non-overlapping occurrences, since the search resumes after each match.
size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// Drops every "\r", then trailing newlines and spaces, then leading ones; "\r\nPassword: \r\n"
// becomes "Password:".
std::string Trimmed(std::string text) {
  text = ReplaceAll(text, "\r", "");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  size_t start = text.find_first_not_of(" \n");
  return start == std::string::npos ? std::string() : text.substr(start);
}

// A status that is neither an exit nor a signal leaves both defaults in place.
ExitStatus StatusOf(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.exited = true;
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

}  // namespace

// Only a bare name is looked up, and only in the given folders, never in PATH; the first regular,
// executable file wins.
std::string FindSystemProgram(const std::string& name, const std::vector<std::string>& folders) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  for (const std::string& folder : folders) {
    std::string path = folder + "/" + name;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

std::string FindSystemProgram(const std::string& name) {
  return FindSystemProgram(name, std::vector<std::string>(std::begin(kSystemProgramFolders), std::end(kSystemProgramFolders)));
}

std::optional<RunAsTool> AvailableRunAsTool() {
  // sudo is preferred when both are present.
  if (!FindSystemProgram("sudo").empty()) return RunAsTool::Sudo;
  if (!FindSystemProgram("su").empty()) return RunAsTool::Su;
  return std::nullopt;
}

std::vector<std::string> CleanRunAsEnvironment(const std::vector<std::string>& entries,
                                               const std::vector<std::string>& untrustedFolders) {
  std::vector<std::string> result;
  bool hasPath = false;
  for (const std::string& entry : entries) {
    size_t equals = entry.find('=');
    // Entries without "=" or with an empty name are dropped.
    if (equals == std::string::npos || equals == 0) continue;
    std::string_view name(entry.data(), equals);
    // Every loader variable starting with LD_ goes, as do the interpreter variables listed above.
    if (name.substr(0, 3) == "LD_") continue;
    if (std::find(kUnsafeVariables.begin(), kUnsafeVariables.end(), name) != kUnsafeVariables.end()) continue;
    if (name == "PATH") {
      // Only the first PATH is kept, and it is cleaned. A missing PATH gets kSafePath, so the tool
      // never inherits relative or untrusted search folders.
      if (hasPath) continue;
      hasPath = true;
      result.push_back("PATH=" + CleanPath(std::string_view(entry).substr(equals + 1), untrustedFolders));
      continue;
    }
    result.push_back(entry);
  }
  if (!hasPath) result.push_back(std::string("PATH=") + kSafePath);
  return result;
}

std::vector<std::string> RunAsArguments(RunAsTool tool, const std::string& toolPath, const std::string& user,
                                        const std::string& promptMarker, const std::string& startMarker,
                                        const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv;
  if (tool == RunAsTool::Sudo) {
    // -S: the password from standard input (our terminal); -k: neither use nor leave a cached
    // authentication that other programs of this user could run on.
    argv = {toolPath, "-S", "-k", "-p", promptMarker, "-u", user, "--", kShell, "-c", kStartScript};
  } else {
    // "--" ends su's options: the user name and everything after it go to the shell as they are.
    argv = {toolPath, "-s", kShell, "-c", kStartScript, "--", user};
  }
  // The start marker becomes $0 of the start script, and the program with its arguments becomes
  // "$@".
  argv.push_back(startMarker);
  argv.push_back(program);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

int ClassifyRunAsFailure(const std::string& toolText, bool passwordSent) {
  // Text naming a refusal by policy wins; otherwise the outcome depends on whether a password was
  // typed before the tool ended.
  if (toolText.find("not allowed") != std::string::npos || toolText.find("sudoers") != std::string::npos) {
    return kRunAsNotAllowed;
  }
  return passwordSent ? kRunAsAuthenticationFailed : kRunAsNotAllowed;
}

RunAsProcess::~RunAsProcess() {
  if (Active()) Stop();
}

int RunAsProcess::Fail(int code, std::string reason) {
  failure_ = std::move(reason);
  return code;
}

int RunAsProcess::Start(const RunAsOptions& options, std::string& password) {
  // Wipes the caller's password on every return, successful or not.
  struct WipeOnReturn {
    std::string& text;
    ~WipeOnReturn() { WipeString(text); }
  } wipePassword{password};
  failure_.clear();
  output_.clear();
  status_.reset();
  keepBytes_ = options.keepBytes;

  // 1. What can be refused before anything runs.
  if (password.size() > kRunAsMaxPasswordBytes || password.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
    return Fail(kRunAsBadPassword, "the password holds a line break or NUL, or is too long to be typed");
  }
  // A leading "-" could be read by the tool as an option.
  if (options.user.empty() || options.user.front() == '-') return Fail(EINVAL, "no valid user name was given");
  if (options.program.empty() || options.program.front() != '/') return Fail(EINVAL, "the program is not an absolute path");
  if (::access(options.program.c_str(), F_OK) != 0) return Fail(errno, "the program " + options.program + " does not exist");
  // options.tool chooses the tool; without it, sudo or su is looked up, and a missing tool ends
  // the start here.
  std::optional<RunAsTool> tool = options.tool ? options.tool : AvailableRunAsTool();
  std::string toolPath = tool ? FindSystemProgram(*tool == RunAsTool::Sudo ? "sudo" : "su") : std::string();
  if (toolPath.empty()) return Fail(kRunAsNoTool, "neither sudo nor su is installed");

  // 2. Everything the child needs is made before the fork: after it, only system calls.
  std::string token = RandomToken();
  std::string promptMarker = "[quorvel-password-" + token + "]";
  std::string startMarker = "[quorvel-started-" + token + "]";
  std::vector<std::string> args =
      RunAsArguments(*tool, toolPath, options.user, promptMarker, startMarker, options.program, options.arguments);
  std::vector<char*> argv;
  // argv points into args, which must stay unchanged until execve.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  EnvironmentBlock envp(options.environment);
  const char* folder = options.workingFolder.empty() ? nullptr : options.workingFolder.c_str();

  termios term = QuietTerminal();
  int master = -1;
  int slave = -1;
  // The slave gets the quiet settings from the start, before the tool can write a prompt.
  if (::openpty(&master, &slave, nullptr, &term, nullptr) != 0) return Fail(errno, "no pseudo-terminal could be opened");
  UniqueFd masterFd(master);
  UniqueFd slaveFd(slave);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  int errorPipe[2];
  // The pipe carries the child's errno when a step fails. Close-on-exec shuts the child's write
  // end on a successful exec, so the parent then reads end-of-file.
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return Fail(errno, "no pipe could be made");
  UniqueFd errorRead(errorPipe[0]);
  UniqueFd errorWrite(errorPipe[1]);

  pid_t pid = ::fork();
  if (pid < 0) return Fail(errno, "the process could not be made");
  if (pid == 0) {
    // The child: a session of its own on the new terminal, default signals, none of our
    // descriptors, then the tool. Async-signal-safe calls only.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    // Inherited handlers would otherwise pass to the tool; sigaction just fails for the signals
    // that cannot be changed.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaults, nullptr);
    int err = 0;
    // setsid leaves the parent's controlling terminal, so TIOCSCTTY can make the slave the new
    // one, and the tool reads the password from it.
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) < 0) err = errno;
    if (!err && (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0)) err = errno;
    // Any chdir failure is reported as ENOTDIR.
    if (!err && folder && ::chdir(folder) != 0) err = ENOTDIR;
    if (!err) {
      ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
      ::execve(argv[0], argv.data(), envp.Data());
      err = errno;
    }
    // Reached only when a step failed; the parent reads this errno.
    ssize_t ignored = ::write(errorPipe[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  // The parent closes its copies of the slave and of the pipe's write end. Otherwise the read
  // below would never see end-of-file and the terminal would never report the tool's end.
  slaveFd.Reset();
  errorWrite.Reset();
  int childError = 0;
  ssize_t got;
  do {
    got = ::read(errorRead.Get(), &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  // A whole errno means the tool never ran, so the child is reaped before failing.
  if (got == static_cast<ssize_t>(sizeof childError)) {
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    return Fail(childError, std::string("the run-as tool could not be started: ") + std::strerror(childError));
  }
  pid_ = pid;
  // The pidfd may be invalid, in which case the waits below poll the terminal alone.
  pidFd_ = UniqueFd(PidFdOpen(pid));
  terminal_ = std::move(masterFd);
  ::fcntl(terminal_.Get(), F_SETFL, ::fcntl(terminal_.Get(), F_GETFL) | O_NONBLOCK);

  // 3. The conversation: answer the tool's password question once, until the start script
  // announces the program. A second question means the password was refused.
  std::string said;  // the tool's words so far; wiped at the end, whatever they hold
  struct WipeSaid {
    std::string& text;
    ~WipeSaid() { WipeString(text); }
  } wipeSaid{said};
  bool passwordSent = false;
  Clock::time_point deadline = Clock::now() + options.startTimeout;
  bool ended = false;
  for (;;) {
    // The start marker is checked before any prompt, so text holding both counts as started.
    size_t start = said.find(startMarker);
    if (start != std::string::npos) {
      // The line ending after the marker is skipped; what follows is the program's first output.
      size_t after = start + startMarker.size();
      while (after < said.size() && (said[after] == '\r' || said[after] == '\n')) ++after;
      Keep(said.data() + after, said.size() - after);
      return 0;
    }
    // sudo prints its random prompt marker once per question, so one more marker than answers
    // means a new question. su prints no marker, so a trimmed text ending in ':' counts as its
    // question.
    bool asked = *tool == RunAsTool::Sudo ? CountOf(said, promptMarker) > (passwordSent ? 1u : 0u)
                                          : !Trimmed(said).empty() && Trimmed(said).back() == ':';
    // A second question after the password was typed means the password was refused.
    if (asked && passwordSent) {
      Stop();
      ReplaceAllIn(said, promptMarker);
      return Fail(kRunAsAuthenticationFailed, "the password was refused: " + Trimmed(said));
    }
    if (asked) {
      std::string line = password + "\n";
      const char* data = line.data();
      size_t left = line.size();
      while (left > 0) {
        ssize_t written = ::write(terminal_.Get(), data, left);
        if (written < 0 && errno == EINTR) continue;
        // The terminal is non-blocking: when it is full, wait up to 100 ms for room and try again.
        if (written < 0 && errno == EAGAIN) {
          pollfd out{terminal_.Get(), POLLOUT, 0};
          ::poll(&out, 1, 100);
          continue;
        }
        if (written <= 0) break;
        data += written;
        left -= static_cast<size_t>(written);
      }
      WipeString(line);
      WipeString(password);
      passwordSent = true;
      if (*tool == RunAsTool::Su) said.clear();  // the prompt; what su says next is the answer
      continue;
    }
    // The tool ended without printing the marker, so it is reaped and its words decide the error
    // code.
    if (ended) {
      Reap(true);
      ReplaceAllIn(said, promptMarker);
      std::string text = Trimmed(said);
      int code = ClassifyRunAsFailure(text, passwordSent);
      if (text.empty()) text = "the run-as tool ended without starting the program";
      return Fail(code, code == kRunAsAuthenticationFailed ? "the password was refused: " + text : text);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      Stop();
      return Fail(ETIMEDOUT, "the run-as tool did not start the program in time");
    }
    std::array<pollfd, 2> fds{pollfd{terminal_.Get(), POLLIN, 0}, pollfd{pidFd_.Get(), POLLIN, 0}};
    // Waits at most one second per round, so the deadline is checked at least that often.
    int ready = ::poll(fds.data(), pidFd_.Valid() ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      Stop();
      return Fail(errno, "waiting for the run-as tool failed");
    }
    char buffer[4096];
    // Reads until the terminal is empty; EAGAIN ends the round but not the conversation.
    for (;;) {
      ssize_t n = ::read(terminal_.Get(), buffer, sizeof buffer);
      if (n > 0) {
        said.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (n < 0 && errno == EIO)) ended = true;  // nobody holds the terminal any more
      break;
    }
    ::explicit_bzero(buffer, sizeof buffer);
    // A readable pidfd means the child has exited.
    if (fds[1].revents & POLLIN) ended = true;
  }
}

// Keeps only the newest keepBytes_ bytes: with keepBytes_ 4, "abcdef" leaves "cdef".
void RunAsProcess::Keep(const char* data, size_t size) {
  output_.append(data, size);
  if (output_.size() > keepBytes_) output_.erase(0, output_.size() - keepBytes_);
}

// Reads what the terminal holds into the kept output. Without block it returns at the first empty
// read; with block it waits up to timeout. End-of-file or EIO closes the terminal.
void RunAsProcess::Drain(bool block, std::chrono::milliseconds timeout) {
  if (!terminal_.Valid()) return;
  Clock::time_point deadline = Clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(terminal_.Get(), buffer, sizeof buffer);
    if (n > 0) {
      Keep(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == EIO)) {
      terminal_.Reset();
      return;
    }
    if (!block) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    pollfd fd{terminal_.Get(), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
  }
}

void RunAsProcess::Reap(bool block) {
  // Nothing to do without a child or once a status is known.
  if (pid_ <= 0 || status_) return;
  int raw = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  // A result of zero under WNOHANG leaves status_ unset for a later call.
  if (done == pid_) {
    status_ = StatusOf(raw);
    pidFd_.Reset();
  } else if (done < 0) {
    status_ = ExitStatus{};  // not ours to reap any more
    pidFd_.Reset();
  }
}

// A nullopt timeout waits without limit in one-second polls. Output is drained every round so that
// a program filling the terminal is not held up.
std::optional<ExitStatus> RunAsProcess::Wait(std::optional<std::chrono::milliseconds> timeout) {
  if (pid_ <= 0) return std::nullopt;
  Clock::time_point deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  while (!status_) {
    Drain(false, {});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (timeout && left.count() <= 0) {
      // One last look when time is up; status_ may still be empty afterwards.
      Reap(false);
      break;
    }
    std::array<pollfd, 2> fds{pollfd{pidFd_.Get(), POLLIN, 0}, pollfd{terminal_.Get(), POLLIN, 0}};
    int wait = timeout ? static_cast<int>(std::min<int64_t>(left.count(), 1000)) : 1000;
    ::poll(fds.data(), terminal_.Valid() ? 2 : 1, wait);
    Reap(false);
  }
  // After the exit, the rest of the output is read and the terminal is closed.
  if (status_) {
    Drain(false, {});
    terminal_.Reset();
  }
  return status_;
}

void RunAsProcess::Stop(std::chrono::milliseconds timeout) {
  // With no child, or with one already reaped, nothing is signalled; the terminal is closed either
  // way.
  if (pid_ <= 0 || status_) {
    terminal_.Reset();
    return;
  }
  // The hang-up needs no permission: sudo and su pass it on to the program and end with it.
  terminal_.Reset();
  ::kill(pid_, SIGTERM);  // may be refused: sudo runs as root
  // SIGKILL follows only when SIGTERM and the hang-up did not end the child within timeout.
  if (!Wait(timeout)) {
    ::kill(pid_, SIGKILL);
    Wait(timeout);
  }
}

}  // namespace quorvel::platform
