// The demo project as shipped, run by the real program. Headless it serves its site and leaves
// the browser alone; on a desktop (a private X server and session bus, Chromium as the default
// browser) it shows its splash, opens its home page, registers its tray icon, and ends by itself
// when the user closes the browser window.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>

#include "../services/desktop/DesktopTestSupport.h"
#include "ProjectFolderFixture.h"
#include "StatusNotifierWatcher.h"
#include "platform/DesktopWindows.h"
#include "platform/Paths.h"
#include "platform/UniqueFd.h"
#include "services/desktop/uBrowserService.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";
// What a root CI needs, a private profile, and nothing fetched from outside.
constexpr const char* kChromiumFlags =
    "--no-sandbox --no-first-run --no-default-browser-check --disable-gpu --ozone-platform=x11 "
    "--disable-dev-shm-usage --disable-background-networking --disable-component-update --disable-sync "
    "--password-store=basic";

// A copy of examples/demo with a fresh program, in a home of its own.
class DemoProject {
 public:
  explicit DemoProject(const TestHome& home) : home_(home), folder_(home.Root() / "demo") {
    fs::path source = fs::path(QUORVEL_SOURCE_DIR) / "examples/demo";
    fs::create_directories(folder_);
    for (const auto& entry : fs::directory_iterator(source)) {
      std::string name = entry.path().filename().string();
      // A developer's build, log and certificate: this copy gets its own.
      if (name == "quorvel" || name == "logs" || name == "ssl") continue;
      fs::copy(entry.path(), folder_ / name, fs::copy_options::recursive);
    }
    fs::copy_file(QUORVEL_BINARY, folder_ / "quorvel");
    // The database server refuses root, and these tests run as the caller: as root, the catalogue's
    // server stays off (its own tests run it as an unprivileged user), so its error box does not
    // stand in the way of what is tested here.
    if (::geteuid() == 0) {
      std::string ini = ReadFile(folder_ / "http.ini");
      size_t section = ini.find("[MySQL]");
      size_t start = ini.find("Start=1", section);
      if (section != std::string::npos && start != std::string::npos) ini.replace(start, 7, "Start=0");
      WriteFile(folder_ / "http.ini", ini);
    }
    // The packager's HTTPS step; without it the HTTPS listener reports its missing certificate.
    fs::path makeCertificate = fs::path(QUORVEL_SOURCE_DIR) / "tools/make-demo-certificate.sh";
    ProgramRun certificate("/bin/bash", {makeCertificate.string(), folder_.string()}, home.Environment());
    if (certificate.Wait(60s) != 0) ADD_FAILURE() << "the demo certificate could not be made";
  }
  const fs::path& Folder() const { return folder_; }
  fs::path PidFile() const { return home_.Temp() / "quorvel-demo.pid"; }
  std::string Log() const { return ReadFile(folder_ / "logs/quorvel.log"); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  ProgramRun Start(const std::vector<std::string>& env) const { return ProgramRun(folder_ / "quorvel", {}, env); }
  // The web server's port, from the PID file; 0 until it is there.
  int Port() const {
    std::istringstream lines(ReadFile(PidFile()));
    std::string line;
    const std::string name = "QUORVEL_WEBSERVER_PORT=";
    while (std::getline(lines, line))
      if (line.rfind(name, 0) == 0) return std::atoi(line.c_str() + name.size());
    return 0;
  }

 private:
  const TestHome& home_;
  fs::path folder_;
};

// One GET over loopback; the whole answer.
std::string Fetch(int port, const std::string& path) {
  platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(client.Get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(client.Get(), buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(got));
  return answer;
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The "Stopping ... service." lines come in the order of the service list.
void ExpectServicesStoppedInOrder(const std::string& log) {
  size_t stopping = log.find("0.0.0.0 Stopping Quorvel services");
  ASSERT_NE(stopping, std::string::npos) << log;
  std::vector<size_t> at;
  for (const char* service : {"TLockCDService", "TSplashScreenService", "TWebServerService", "TBrowserService",
                              "TEjectCDService"})
    at.push_back(log.find(std::string("0.0.0.0 Stopping ") + service + " service.", stopping));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << log;
  EXPECT_EQ(CountOf(log, " service.\r\n"), 39u) << log;
}

// Processes of this user whose command line mentions text (a leftover browser or program).
std::vector<pid_t> ProcessesMentioning(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string commandLine = ReadFile(entry.path() / "cmdline");
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    if (commandLine.find(text) != std::string::npos) found.push_back(std::atoi(name.c_str()));
  }
  return found;
}

std::string HeaderField(const std::string& answer, const std::string& name) {
  const size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > answer.find("\r\n\r\n")) return {};
  const size_t start = at + name.size() + 4;
  return answer.substr(start, answer.find("\r\n", start) - start);
}

// What the shipped site answers without a browser: its pages with the shared navigation (the
// error pages too), text as UTF-8, the page parts and the rewrite rules refused.
void ExpectTheSiteAsShipped(int port) {
  struct Case {
    std::string path;
    int status;
    std::string contentType;
    bool navigation;
  };
  std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8", true},
      {"/ssi.htm", 200, "text/html; charset=utf-8", true},
      {"/about.html", 200, "text/html; charset=utf-8", true},
      {"/video.html", 200, "text/html; charset=utf-8", true},
      {"/secret/", 200, "text/html; charset=utf-8", true},
      {"/docs/%C3%9Cbersicht.txt", 200, "text/plain; charset=utf-8", false},
      {"/style.css", 200, "text/css; charset=utf-8", false},
      {"/favicon.ico", 200, "image/vnd.microsoft.icon", false},
      {"/rewrite.ini", 403, "text/html", true},
      {"/includes/header.htm", 403, "text/html", true},
      {"/Includes/../includes/footer.htm", 403, "text/html", true},
      {"/no-such-page", 404, "text/html", true},
  };
  if (platform::FileExists("/usr/bin/php-cgi")) {
    cases.push_back({"/status.php", 200, "text/html; charset=UTF-8", true});
    cases.push_back({"/info.php", 200, "text/html; charset=UTF-8", true});
    cases.push_back({"/app/", 200, "text/html; charset=UTF-8", true});
    cases.push_back({"/contact.php", 200, "text/html; charset=UTF-8", true});
  }
  for (const Case& c : cases) {
    const std::string answer = Fetch(port, c.path);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << c.path << "\n" << answer.substr(0, 300);
    EXPECT_EQ(HeaderField(answer, "Content-Type"), c.contentType) << c.path;
    EXPECT_EQ(answer.find("<nav class=\"site\"") != std::string::npos, c.navigation) << c.path;
    EXPECT_EQ(answer.find("<!--#"), std::string::npos) << c.path << ": a directive was left in the page";
  }
}

// The packager's check reads the shipped configuration as a start would and finds nothing, and
// it starts nothing while doing so.
TEST(DemoProjectTest, ItsConfigurationChecksClean) {
  TestHome home;
  DemoProject demo(home);
  const fs::path report = home.Root() / "check.txt";
  ProgramRun check("/bin/sh", {"-c", "exec \"$0\" --check > \"$1\" 2>&1", (demo.Folder() / "quorvel").string(), report.string()},
                   home.Environment());
  EXPECT_EQ(check.Wait(60s), 0) << ReadFile(report);
  EXPECT_EQ(ReadFile(report), (demo.Folder() / "http.ini").string() + ": no problems found\n");
  EXPECT_FALSE(fs::exists(demo.PidFile()));
  EXPECT_FALSE(fs::exists(demo.Folder() / "logs/quorvel.log"));
}

TEST(DemoProjectTest, HeadlessItServesItsSiteWithoutABrowserAndStopsOnSigterm) {
  TestHome home;
  DemoProject demo(home);
  std::string ini = ReadFile(demo.Folder() / "http.ini");
  ASSERT_NE(ini.find("OpenUrl=1"), std::string::npos);
  ASSERT_NE(ini.find("ShutDownOnBrowser=1"), std::string::npos);

  ProgramRun run = demo.Start(home.Environment());
  ASSERT_TRUE(WaitFor([&] { return demo.Port() > 0; })) << demo.Log();
  const std::string notOpened =
      "0.0.0.0 The home page http://127.0.0.1:" + std::to_string(demo.Port()) + "/ is not opened: no display is available";
  ASSERT_TRUE(WaitFor([&] { return demo.Logged(notOpened); })) << demo.Log();
  std::string homePage = Fetch(demo.Port(), "/");
  EXPECT_EQ(homePage.rfind("HTTP/1.1 200", 0), 0u) << homePage;
  EXPECT_NE(homePage.find("<h1>"), std::string::npos) << homePage;
  ExpectTheSiteAsShipped(demo.Port());
  EXPECT_FALSE(run.Ended()) << "no browser, so nothing may end the program";

  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_FALSE(fs::exists(demo.PidFile()));
  std::string log = demo.Log();
  EXPECT_EQ(CountOf(log, "No display is available: running headless"), 1u) << log;
  EXPECT_EQ(log.find("Browser started"), std::string::npos) << log;
  ExpectServicesStoppedInOrder(log);
}

#if defined(QUORVEL_HAVE_X11) && defined(QUORVEL_HAVE_GTK)

// Chromium made the default browser of this home the way a desktop does it: a launcher in a
// .desktop file and the http handler in mimeapps.list.
void MakeChromiumTheDefaultBrowser(const TestHome& home, const fs::path& profile) {
  fs::path launcher = home.Root() / "bin/chromium";
  WriteFile(launcher, "#!/bin/sh\nexec " + std::string(kChromium) + " " + kChromiumFlags +
                          " --user-data-dir=" + profile.string() + " \"$@\"\n");
  fs::permissions(launcher, fs::perms::owner_all);
  WriteFile(home.Root() / "data/applications/test-chromium.desktop",
            "[Desktop Entry]\nType=Application\nName=Test Chromium\nExec=" + launcher.string() +
                " %U\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\n");
  WriteFile(home.Root() / "config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/http=test-chromium.desktop\n"
            "x-scheme-handler/https=test-chromium.desktop\ntext/html=test-chromium.desktop\n");
}

// Where the splash picture stands on the screen (centred) and one pixel of each kind in it.
struct SplashProbe {
  int left = 0, top = 0;
  int shownX = -1, shownY = -1;
  uint32_t shownColour = 0;
  int maskedX = -1, maskedY = -1;
};

SplashProbe ProbeOf(const fs::path& picture, uint32_t maskColour) {
  SplashProbe probe;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(picture.c_str(), nullptr);
  if (!pixbuf) return probe;
  int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  probe.left = (kScreenWidth - width) / 2;
  probe.top = (kScreenHeight - height) / 2;
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  auto colourAt = [&](int x, int y) {
    const guchar* p = pixels + y * stride + x * channels;
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
  };
  // The middle of the picture for the shown pixel, the first masked one from the top left.
  probe.shownX = width / 2;
  probe.shownY = height / 2;
  probe.shownColour = colourAt(probe.shownX, probe.shownY);
  for (int y = 0; y < height && probe.maskedX < 0; ++y)
    for (int x = 0; x < width; ++x)
      if (colourAt(x, y) == maskColour) {
        probe.maskedX = x;
        probe.maskedY = y;
        break;
      }
  g_object_unref(pixbuf);
  return probe;
}

pid_t BrowserPidIn(const std::string& log) {
  const std::string marker = "0.0.0.0 Browser started: ";
  size_t at = log.find(marker);
  if (at == std::string::npos) return 0;
  size_t process = log.find("(process ", at);
  return process == std::string::npos ? 0 : static_cast<pid_t>(std::atol(log.c_str() + process + 9));
}

TEST(DemoProjectTest, OnADesktopSplashHomePageAndTrayThenClosingTheBrowserEndsTheProgram) {
  if (!platform::FileExists(kChromium)) GTEST_SKIP() << "Chromium is not installed";
  std::string display = PrivateDisplay();
  if (display.empty()) GTEST_SKIP() << "no X server";
  PrivateSessionBus bus;
  if (bus.Address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  StatusNotifierWatcher watcher(bus.Address());
  ASSERT_TRUE(watcher.Ok());

  TestHome home;
  home.UseDisplay(display);
  fs::path profile = home.Root() / "chromium-profile";
  MakeChromiumTheDefaultBrowser(home, profile);
  DemoProject demo(home);
  SplashProbe splash = ProbeOf(demo.Folder() / "data/splash.bmp", kMagenta);
  ASSERT_GE(splash.maskedX, 0) << "the demo's splash has no masked pixel to check";
  ASSERT_NE(splash.shownColour, kMagenta);

  std::vector<std::string> env = home.Environment();
  std::erase_if(env, [](const std::string& entry) { return entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0; });
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.Address());
  ProgramRun run = demo.Start(env);

  // The splash: its picture in the middle of the screen, the masked pixels see-through.
  EXPECT_TRUE(PumpUntil([&] {
    return ScreenPixel(splash.left + splash.shownX, splash.top + splash.shownY) == splash.shownColour &&
           ScreenPixel(splash.left + splash.maskedX, splash.top + splash.maskedY) == kWhite;
  }, 15s)) << "the splash never showed";

  // The default browser opens the home page and asks the program for it.
  ASSERT_TRUE(WaitFor([&] { return BrowserPidIn(demo.Log()) > 0; }, 30s)) << demo.Log();
  auto browserStarted = std::chrono::steady_clock::now();
  pid_t browser = BrowserPidIn(demo.Log());
  EXPECT_TRUE(PumpUntil([&] { return demo.Logged("Command GET / received from 127.0.0.1"); }, 60s))
      << "the browser never fetched the home page\n" << demo.Log();
  EXPECT_NE(demo.Log().find("Browser started: " + (home.Root() / "bin/chromium").string() + " http://127.0.0.1:" +
                            std::to_string(demo.Port()) + "/"),
            std::string::npos)
      << demo.Log();

  // The tray icon registers, with the demo's hint and the menu of the catalogue.
  ASSERT_TRUE(PumpUntil([&] { return !watcher.Item().first.empty(); }, 30s)) << "the tray icon never registered";
  GVariant* all = watcher.Call(watcher.Item().second, "org.freedesktop.DBus.Properties", "GetAll",
                               g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_TRUE(all);
  GVariant* properties = g_variant_get_child_value(all, 0);
  const gchar *title = nullptr, *menu = nullptr;
  g_variant_lookup(properties, "Title", "&s", &title);
  g_variant_lookup(properties, "Menu", "&o", &menu);
  EXPECT_STREQ(title, "Quorvel demo");
  std::string menuPath = menu ? menu : "";
  g_variant_unref(properties);
  g_variant_unref(all);
  ASSERT_FALSE(menuPath.empty());
  GVariant* layout = watcher.Call(menuPath, "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(layout);
  std::vector<std::string> labels;
  for (const auto& entry : MenuEntries(layout)) labels.push_back(entry.second);
  g_variant_unref(layout);
  EXPECT_EQ(labels, (std::vector<std::string>{"Show _Home Page", "_About", "-", "_Drive", "-", "_Close"}));

  // The user closes the browser window (the window manager's close request). Not within the
  // first seconds: a browser ending that soon may have handed its page to another Chromium.
  ASSERT_TRUE(PumpUntil([&] { return !platform::WindowsOfProcess(browser).empty(); }, 30s));
  PumpUntil([&] { return std::chrono::steady_clock::now() - browserStarted > kHandOffExitWindow + 500ms; }, 10s);
  EXPECT_GE(platform::AskWindowsOfProcessToClose(browser), 1);

  EXPECT_EQ(run.Wait(30s), 0) << demo.Log();
  EXPECT_FALSE(fs::exists(demo.PidFile()));
  std::string log = demo.Log();
  EXPECT_NE(log.find("The browser (process " + std::to_string(browser) + ") has ended: exit code 0"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("handed the page"), std::string::npos) << log;
  ExpectServicesStoppedInOrder(log);
  EXPECT_TRUE(WaitFor([&] { return ProcessesMentioning(profile.string()).empty(); }))
      << "a browser process outlived the program";
  EXPECT_TRUE(ProcessesMentioning((demo.Folder() / "quorvel").string()).empty());
  if (HasFailure()) std::cerr << log;
}

#endif

}  // namespace
}  // namespace quorvel::testing
