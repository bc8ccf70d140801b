#pragma once
// What the desktop tests share: a private X server (one per test process, since GTK opens one
// display per process), pumping the main loop until something happens, and a fake browser
// program that records how it was started and behaves like a browser.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#ifdef QUORVEL_HAVE_GTK
#include <gtk/gtk.h>
#endif

#include "platform/ChildProcess.h"
#include "platform/CommandLine.h"
#include "platform/DesktopSession.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

inline constexpr int kScreenWidth = 1024;
inline constexpr int kScreenHeight = 768;

// Starts Xvfb (white root window) and opens GTK on it, once per process; "" when no X server
// can be had (then the test skips).
inline std::string PrivateDisplay() {
  static std::string display = [] {
    if (platform::DesktopAvailable()) return platform::DesktopDisplayName();
    std::string xvfb = platform::SearchProgramInPath("Xvfb");
    if (xvfb.empty()) return std::string();
    platform::ChildProcessOptions options;
    options.program = xvfb;
    options.arguments = {"-displayfd", "1", "-nolisten", "tcp", "-terminate", "-wr", "-screen", "0",
                         std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24"};
    options.output = platform::StreamMode::Pipe;
    options.error = platform::StreamMode::Null;
    platform::ChildProcess server;
    if (server.Start(options) != 0) return std::string();
    std::string number;
    char c;
    while (::read(server.Output().Get(), &c, 1) == 1 && c != '\n') number += c;
    if (number.empty() || !platform::OpenDesktop(":" + number)) return std::string();
    // With -terminate the server ends once our connection closes at exit.
    server.Detach();
    return ":" + number;
  }();
  return display;
}

// An X server of the test's own, for a test that ends it; Name() is "" when none could start.
class OwnXServer {
 public:
  OwnXServer() {
    std::string xvfb = platform::SearchProgramInPath("Xvfb");
    if (xvfb.empty()) return;
    platform::ChildProcessOptions options;
    options.program = xvfb;
    options.arguments = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"};
    options.output = platform::StreamMode::Pipe;
    options.error = platform::StreamMode::Null;
    if (server_.Start(options) != 0) return;
    std::string number;
    char c;
    while (::read(server_.Output().Get(), &c, 1) == 1 && c != '\n') number += c;
    if (!number.empty()) name_ = ":" + number;
  }
  ~OwnXServer() { End(); }
  const std::string& Name() const { return name_; }
  // The server goes away as when the session ends.
  void End() {
    if (!server_.Active()) return;
    ::kill(server_.Pid(), SIGTERM);
    server_.Wait();
  }

 private:
  platform::ChildProcess server_;
  std::string name_;
};

// Runs the main loop until condition holds or the deadline passes; returns condition().
template <class Condition>
bool PumpUntil(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition() && std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Runs the main loop for a while (to see that something does NOT happen).
inline void PumpFor(std::chrono::milliseconds span) {
  PumpUntil([] { return false; }, span);
}

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteExecutable(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// A stand-in for a browser, in its own folder. Every start appends "launch <pid>" and its
// arguments (one per line) to "launches". While another copy runs and the file "handoff"
// exists, it hands over: it ends at once with status 0, as browsers do. Otherwise it runs until
// SIGTERM, which it records as "terminated <pid>" before ending with status 0.
class FakeBrowser {
 public:
  FakeBrowser() {
    char pattern[] = "/tmp/quorvel-browser-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    program_ = folder_ / "fakebrowser";
    // The trap comes first: a test may stop the copy as soon as its launch is recorded. It ends
    // the background sleep through $!, set the moment the sleep starts (a variable assigned
    // after it could still be empty when the signal comes, and the sleep would be orphaned).
    std::ofstream(program_) << "#!/bin/sh\n"
                               "dir=$(dirname \"$0\")\n"
                               "trap 'echo \"terminated $$\" >> \"$dir/launches\"; kill $! 2>/dev/null; rm -f \"$dir/running\"; exit 0' TERM\n"
                               "{ echo \"launch $$\"; for a in \"$@\"; do echo \"$a\"; done; } >> \"$dir/launches\"\n"
                               "if [ -e \"$dir/handoff\" ] && [ -e \"$dir/running\" ]; then exit 0; fi\n"
                               "touch \"$dir/running\"\n"
                               "sleep 600 & child=$!\n"
                               "wait $child\n";
    fs::permissions(program_, fs::perms::owner_all);
  }
  ~FakeBrowser() {
    // Copies still running (started by a test on purpose, or left running by the service), with
    // their sleep: each copy leads its own process group, which outlives a copy killed outright.
    for (pid_t pid : LaunchedPids()) ::kill(-pid, SIGTERM);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  const fs::path& Program() const { return program_; }
  const fs::path& Folder() const { return folder_; }
  void EnableHandOff() const { std::ofstream(folder_ / "handoff") << "1"; }
  // A copy is up and would take over a page handed to it.
  bool InstanceUp() const { return fs::exists(folder_ / "running"); }
  std::string Launches() const { return ReadText(folder_ / "launches"); }
  std::vector<pid_t> LaunchedPids() const {
    std::vector<pid_t> pids;
    std::istringstream lines(Launches());
    std::string line;
    while (std::getline(lines, line))
      if (line.rfind("launch ", 0) == 0) pids.push_back(static_cast<pid_t>(std::stol(line.substr(7))));
    return pids;
  }
  // The arguments of the n-th start (0-based).
  std::vector<std::string> ArgumentsOf(size_t launch) const {
    std::vector<std::string> arguments;
    std::istringstream lines(Launches());
    std::string line;
    size_t seen = 0;
    bool inside = false;
    while (std::getline(lines, line)) {
      if (line.rfind("launch ", 0) == 0 || line.rfind("terminated ", 0) == 0) {
        inside = line.rfind("launch ", 0) == 0 && seen++ == launch;
        continue;
      }
      if (inside) arguments.push_back(line);
    }
    return arguments;
  }
  bool WasTerminated(pid_t pid) const {
    return Launches().find("terminated " + std::to_string(pid) + "\n") != std::string::npos;
  }

 private:
  fs::path folder_;
  fs::path program_;
};

#ifdef QUORVEL_HAVE_GTK
inline constexpr uint32_t kMagenta = 0xFF00FF;
inline constexpr uint32_t kGreen = 0x00C000;
inline constexpr uint32_t kWhite = 0xFFFFFF;  // the private X server's empty screen

// RGB of one screen pixel as 0xRRGGBB.
inline uint32_t ScreenPixel(int x, int y) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (!shot) return 0xFFFFFFFF;
  const guchar* p = gdk_pixbuf_read_pixels(shot);
  uint32_t rgb = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
  g_object_unref(shot);
  return rgb;
}

// A magenta picture of width x height with a green block covering its middle half.
inline void WriteMaskedPicture(const std::string& path, int width, int height) {
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(picture, kMagenta << 8);
  GdkPixbuf* block = gdk_pixbuf_new_subpixbuf(picture, width / 4, height / 4, width / 2, height / 2);
  gdk_pixbuf_fill(block, kGreen << 8);
  g_object_unref(block);
  gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
}
#endif

// True while pid exists (also as a zombie).
inline bool ProcessExists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace quorvel::testing
