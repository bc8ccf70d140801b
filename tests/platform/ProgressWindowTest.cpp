// The copy progress window on a real X server: the bar fills as the copy goes on.
#include "platform/ProgressWindow.h"

#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "platform/CommandLine.h"
#include "platform/Dialogs.h"

#ifdef QUORVEL_HAVE_GTK
#include <gtk/gtk.h>
#endif

namespace quorvel::platform {
namespace {

#ifdef QUORVEL_HAVE_GTK

// Pixels of the screen in the bar's fill colour (the theme's blue): they grow with the bar.
int FilledPixels(const char* savedAs) {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  GdkWindow* root = gdk_get_default_root_window();
  int width = gdk_window_get_width(root);
  int height = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (!shot) return -1;
  if (const char* folder = std::getenv("QUORVEL_SCREENSHOTS")) {
    gdk_pixbuf_save(shot, (std::string(folder) + "/" + savedAs).c_str(), "png", nullptr, nullptr);
  }
  int channels = gdk_pixbuf_get_n_channels(shot);
  int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  int filled = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (p[2] > 150 && p[0] < 120 && p[2] > p[0] + 60) ++filled;
    }
  g_object_unref(shot);
  return filled;
}

TEST(ProgressWindowTest, TheBarFillsAsTheCopyGoesOn) {
  std::string xvfb = SearchProgramInPath("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
  ChildProcessOptions options;
  options.program = xvfb;
  options.arguments = {"-displayfd", "1", "-nolisten", "tcp", "-terminate", "-screen", "0", "640x480x24"};
  options.output = StreamMode::Pipe;
  options.error = StreamMode::Null;
  ChildProcess server;
  ASSERT_EQ(server.Start(options), 0);
  std::string number;
  char c;
  while (::read(server.Output().Get(), &c, 1) == 1 && c != '\n') number += c;
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  // Opens GTK on that display, as the program does at start.
  ASSERT_TRUE(CreateGtkDialogProvider(":" + number)) << "no GTK display on :" << number;
  server.Detach();

  ProgressWindow window;
  ASSERT_TRUE(window.Show("Copying the MySQL database", "Please wait while the MySQL database is copied."));
  // The X server draws when it gets to it: each picture is taken again until it shows the change.
  auto shotUntil = [](const char* name, const std::function<bool(int)>& shows) {
    int filled = FilledPixels(name);
    for (int attempt = 0; attempt < 100 && !shows(filled); ++attempt) {
      g_usleep(50000);
      filled = FilledPixels(name);
    }
    return filled;
  };
  window.Update(0.0, "0%");
  int empty = FilledPixels("progress-0.png");
  window.Update(0.25, "25%");
  int quarter = shotUntil("progress-25.png", [&](int filled) { return filled > empty; });
  window.Update(0.9, "90%");
  int most = shotUntil("progress-90.png", [&](int filled) { return filled > quarter * 2; });
  EXPECT_LT(empty, quarter);
  EXPECT_LT(quarter * 2, most) << "the fill should grow with the position";
  window.Close();
  EXPECT_FALSE(window.Visible());
}

#endif

}  // namespace
}  // namespace quorvel::platform
