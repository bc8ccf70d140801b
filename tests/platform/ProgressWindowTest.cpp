// The copy progress window on a real X server: the bar fills as the copy goes on.
#include "platform/ProgressWindow.h"

#include <unistd.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/PrivateXServer.h"

#include "platform/CommandLine.h"
#include "platform/Dialogs.h"

#ifdef QUORVEL_HAVE_GTK
#include <gtk/gtk.h>
#endif

namespace quorvel::platform {
namespace {

#ifdef QUORVEL_HAVE_GTK

// The screen as it is now (saved as a PNG when QUORVEL_SCREENSHOTS names a folder).
std::vector<guchar> Screen(const char* savedAs) {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  GdkWindow* root = gdk_get_default_root_window();
  int width = gdk_window_get_width(root);
  int height = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (!shot) return {};
  if (const char* folder = std::getenv("QUORVEL_SCREENSHOTS")) {
    gdk_pixbuf_save(shot, (std::string(folder) + "/" + savedAs).c_str(), "png", nullptr, nullptr);
  }
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  std::vector<guchar> copy(pixels, pixels + gdk_pixbuf_get_byte_length(shot));
  g_object_unref(shot);
  return copy;
}

// Bytes that differ between two pictures of the screen: whatever the theme's colours, the bar
// changes more of the screen the further it fills.
size_t Changed(const std::vector<guchar>& before, const std::vector<guchar>& after) {
  if (before.size() != after.size()) return 0;
  size_t changed = 0;
  for (size_t i = 0; i < before.size(); ++i) changed += before[i] != after[i];
  return changed;
}

TEST(ProgressWindowTest, TheBarFillsAsTheCopyGoesOn) {
  if (platform::SearchProgramInPath("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
  std::string display = testing::StartPrivateXServer("640x480x24");
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  // Opens GTK on that display, as the program does at start.
  ASSERT_TRUE(CreateGtkDialogProvider(display)) << "no GTK display on " << display;

  ProgressWindow window;
  ASSERT_TRUE(window.Show("Copying the MySQL database", "Please wait while the MySQL database is copied."));
  // The X server draws when it gets to it: each picture is taken again until it shows a change.
  window.Update(0.0, "");
  std::vector<guchar> empty;
  for (int attempt = 0; attempt < 100 && Changed(empty = Screen("progress-0.png"), Screen("progress-0.png")) != 0; ++attempt) {
    g_usleep(50000);
  }
  auto changedUntil = [&](const char* name, size_t atLeast) {
    size_t changed = Changed(empty, Screen(name));
    for (int attempt = 0; attempt < 100 && changed <= atLeast; ++attempt) {
      g_usleep(50000);
      changed = Changed(empty, Screen(name));
    }
    return changed;
  };
  window.Update(0.25, "");
  size_t quarter = changedUntil("progress-25.png", 0);
  window.Update(0.9, "");
  size_t most = changedUntil("progress-90.png", quarter * 2);
  EXPECT_GT(quarter, 0u) << "the bar did not move";
  EXPECT_GT(most, quarter * 2) << "the fill should grow with the position";
  window.Close();
  EXPECT_FALSE(window.Visible());
}

#endif

}  // namespace
}  // namespace quorvel::platform
