#include "platform/DesktopSession.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include "platform/ProcessEnvironment.h"

#ifdef QUORVEL_HAVE_GTK
#include <gtk/gtk.h>
#endif

namespace quorvel::platform {
namespace {

constexpr const char* kHeadlessLine =
    "0.0.0.0 No display is available: running headless, without tray icon, splash screens or windows";

std::atomic<bool> gHeadlessReported{false};

}  // namespace

bool DesktopAvailable() {
#ifdef QUORVEL_HAVE_GTK
  return gdk_display_get_default() != nullptr;
#else
  return false;
#endif
}

bool OpenDesktop(const std::string& displayName) {
#ifdef QUORVEL_HAVE_GTK
  if (DesktopAvailable()) return true;
  if (displayName.empty() && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return false;
  std::string program = "quorvel";
  std::string displayOption = "--display";
  std::string display = displayName;
  std::vector<char*> arguments = {program.data()};
  if (!displayName.empty()) {
    arguments.push_back(displayOption.data());
    arguments.push_back(display.data());
  }
  arguments.push_back(nullptr);
  int argc = static_cast<int>(arguments.size()) - 1;
  char** argv = arguments.data();
  return gtk_init_check(&argc, &argv) && DesktopAvailable();
#else
  (void)displayName;
  return false;
#endif
}

std::string DesktopDisplayName() {
#ifdef QUORVEL_HAVE_GTK
  if (GdkDisplay* display = gdk_display_get_default()) return gdk_display_get_name(display);
#endif
  return {};
}

bool DisplayPresent() {
#ifdef QUORVEL_HAVE_GTK
  return DesktopAvailable();
#else
  auto named = [](const char* name) {
    auto value = ProcessEnvironment::Instance().Get(name);
    return value && !value->empty();
  };
  return named("DISPLAY") || named("WAYLAND_DISPLAY");
#endif
}

void ReportHeadlessOnce(const std::function<void(const std::string&)>& log) {
  if (gHeadlessReported.exchange(true)) return;
  if (log) log(kHeadlessLine);
}

}  // namespace quorvel::platform
