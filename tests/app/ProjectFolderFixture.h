#pragma once
// A throw-away project folder with its own copy of the program, and a private home for it
// (runtime, config, data and temp folders), so black-box tests never touch the real user's state.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::testing {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Polls condition until it holds or the deadline passes.
template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// One machine "user": private XDG folders shared by every copy started from this home.
class TestHome {
 public:
  TestHome() {
    char pattern[] = "/tmp/quorvel-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (const char* sub : {"run", "config", "data", "tmp", "home"}) fs::create_directories(root_ / sub);
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~TestHome() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& Root() const { return root_; }
  fs::path Temp() const { return root_ / "tmp"; }
  // Copies started from this home show their windows (and start browsers) on this X display.
  void UseDisplay(const std::string& display) { display_ = display; }

  std::vector<std::string> Environment() const {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
      std::string text(*entry);
      if (text.rfind("XDG_", 0) == 0 || text.rfind("TMPDIR=", 0) == 0 || text.rfind("HOME=", 0) == 0 ||
          text.rfind("DISPLAY=", 0) == 0 || text.rfind("WAYLAND_DISPLAY=", 0) == 0)
        continue;
      env.push_back(text);
    }
    env.push_back("HOME=" + (root_ / "home").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
    env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    env.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
    env.push_back("TMPDIR=" + (root_ / "tmp").string());
    if (!display_.empty()) env.push_back("DISPLAY=" + display_);
    return env;
  }

 private:
  fs::path root_;
  std::string display_;
};

// A running (or ended) copy of the program.
class ProgramRun {
 public:
  // stderrFile, when given, receives the program's stderr (what a headless user reads).
  ProgramRun(const fs::path& program, const std::vector<std::string>& arguments, const std::vector<std::string>& env,
             const fs::path& stderrFile = {}) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> argPointers, envPointers;
    for (auto& a : argv) argPointers.push_back(const_cast<char*>(a.c_str()));
    argPointers.push_back(nullptr);
    for (auto& e : env) envPointers.push_back(const_cast<char*>(e.c_str()));
    envPointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!stderrFile.empty())
      ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argPointers.data(), envPointers.data()) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ProgramRun(ProgramRun&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}
  ~ProgramRun() {
    if (pid_ > 0 && !Ended()) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  pid_t Pid() const { return pid_; }
  bool Ended() {
    if (ended_) return true;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }
  // Exit code, or -signal when it was killed; waits at most the deadline (then -1000).
  int Wait(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    if (!WaitFor([this] { return Ended(); }, deadline)) return -1000;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
  }
  void Signal(int signal) { ::kill(pid_, signal); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

class ProjectFolder {
 public:
  ProjectFolder(const TestHome& home, const std::string& name) : home_(home), folder_(home.Root() / name) {
    fs::create_directories(folder_ / "www");
    fs::copy_file(QUORVEL_BINARY, folder_ / "quorvel");
    fs::copy_file(fs::path(QUORVEL_SOURCE_DIR) / "examples/demo/messages.ini", folder_ / "messages.ini");
    WriteFile(folder_ / "www/index.html", "<h1>test</h1>\n");
  }
  const fs::path& Folder() const { return folder_; }
  void WriteIni(const std::string& text) const { WriteFile(folder_ / "http.ini", text); }
  ProgramRun Start(const std::vector<std::string>& arguments = {}) const {
    return ProgramRun(folder_ / "quorvel", arguments, home_.Environment());
  }
  // Starts with stderr in <folder>/stderr.txt and each "NAME=value" of changes replacing NAME.
  ProgramRun StartCapturingStderr(const std::vector<std::string>& changes = {}) const {
    std::vector<std::string> env = home_.Environment();
    for (const std::string& change : changes) {
      const std::string name = change.substr(0, change.find('=') + 1);
      std::erase_if(env, [&](const std::string& entry) { return entry.rfind(name, 0) == 0; });
      env.push_back(change);
    }
    return ProgramRun(folder_ / "quorvel", {}, env, Stderr());
  }
  fs::path Stderr() const { return folder_ / "stderr.txt"; }

 private:
  const TestHome& home_;
  fs::path folder_;
};

// The port a copy published in its PID file text ("NAME=port" lines); -1 when it is not there.
inline int PublishedPort(const std::string& pidFileText, const std::string& name = "QUORVEL_WEBSERVER_PORT") {
  const size_t at = pidFileText.find(name + "=");
  return at == std::string::npos ? -1 : std::atoi(pidFileText.c_str() + at + name.size() + 1);
}

// Waits until the PID file publishes name and returns its port; -1 when it never does.
inline int WaitForPublishedPort(const fs::path& pidFile, const std::string& name = "QUORVEL_WEBSERVER_PORT") {
  int port = -1;
  WaitFor([&] { return (port = PublishedPort(ReadFile(pidFile), name)) > 0; });
  return port;
}

// Ends a copy that still runs as the user's session would (SIGTERM) and returns its exit code;
// 0 when it had already ended.
inline int EndCleanly(std::optional<ProgramRun>& run) {
  if (!run || run->Ended()) return 0;
  run->Signal(SIGTERM);
  return run->Wait();
}

}  // namespace quorvel::testing
