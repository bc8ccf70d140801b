/*
 * Shows one picture in a borderless GTK window and derives the picture's visible shape.
 * VisibleRuns scans pixel rows for runs not of the mask colour, and ShapeOf unions them into one
 * region. Show loads the picture, or draws the built-in one with cairo, centres it on the primary
 * monitor's work area, applies that region to drawing and input, and flushes pending events. Close
 * destroys the widget, and RunModal iterates the main context until the window is hidden or the
 * program quits. Without GTK every member does nothing.
 */
#include "platform/SplashWindow.h"

#include <memory>

#include "platform/EventLoop.h"
#include "platform/Paths.h"

#ifdef QUORVEL_HAVE_GTK
#include <gtk/gtk.h>
#endif

namespace quorvel::platform {
namespace {

// The built-in picture shown when the configured one is missing.
constexpr int kBuiltInWidth = 360;
constexpr int kBuiltInHeight = 180;
constexpr double kBuiltInCaptionSize = 30.0;

}  // namespace

std::vector<PixelRun> VisibleRuns(const uint8_t* pixels, int width, int height, int rowStride, int channels,
                                  uint32_t maskColor) {
  // maskColor packs red in the low byte, then green, then blue: 0x00FF00 masks pure green (red 0,
  // green 255, blue 0).
  const uint8_t maskRed = maskColor & 0xFF, maskGreen = (maskColor >> 8) & 0xFF, maskBlue = (maskColor >> 16) & 0xFF;
  std::vector<PixelRun> runs;
  for (int y = 0; y < height; ++y) {
    // Rows are found by rowStride, which may be larger than width * channels when rows are padded.
    const uint8_t* row = pixels + static_cast<size_t>(y) * static_cast<size_t>(rowStride);
    int x = 0;
    while (x < width) {
      auto masked = [&](int column) {
        const uint8_t* pixel = row + static_cast<size_t>(column) * static_cast<size_t>(channels);
        return pixel[0] == maskRed && pixel[1] == maskGreen && pixel[2] == maskBlue;
      };
      while (x < width && masked(x)) ++x;
      int start = x;
      while (x < width && !masked(x)) ++x;
      // The check drops the empty stretch left when a row ends in masked pixels.
      if (x > start) runs.push_back({start, y, x - start});
    }
  }
  return runs;
}

#ifdef QUORVEL_HAVE_GTK
namespace {

struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

PixbufPtr BuiltInPicture(const std::string& caption) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kBuiltInWidth, kBuiltInHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.11, 0.25, 0.45);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.93, 0.95, 0.98);
  cairo_set_line_width(cr, 6);
  // The rectangle's edge lies 3 pixels in, so the 6-pixel stroke runs from the picture's edge to 6
  // pixels inside it.
  cairo_rectangle(cr, 3, 3, kBuiltInWidth - 6, kBuiltInHeight - 6);
  cairo_stroke(cr);
  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, kBuiltInCaptionSize);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, caption.c_str(), &extents);
  // Subtracting the bearings centres the text's ink box itself, not the point where the baseline
  // starts.
  cairo_move_to(cr, (kBuiltInWidth - extents.width) / 2 - extents.x_bearing,
                (kBuiltInHeight - extents.height) / 2 - extents.y_bearing);
  cairo_show_text(cr, caption.c_str());
  cairo_destroy(cr);
  // The pixbuf is a new copy of the surface's pixels, so the surface can be destroyed right after.
  PixbufPtr pixbuf(gdk_pixbuf_get_from_surface(surface, 0, 0, kBuiltInWidth, kBuiltInHeight));
  cairo_surface_destroy(surface);
  return pixbuf;
}

PixbufPtr LoadPicture(const std::string& file) {
  // An empty name or a missing file returns null before GDK is asked to load anything.
  if (file.empty() || !FileExists(file)) return nullptr;
  // A file that cannot be loaded is ignored: the built-in picture is shown instead.
  return PixbufPtr(gdk_pixbuf_new_from_file(file.c_str(), nullptr));
}

cairo_region_t* ShapeOf(GdkPixbuf* pixbuf, uint32_t maskColor) {
  cairo_region_t* region = cairo_region_create();
  for (const PixelRun& run : VisibleRuns(gdk_pixbuf_read_pixels(pixbuf), gdk_pixbuf_get_width(pixbuf),
                                         gdk_pixbuf_get_height(pixbuf), gdk_pixbuf_get_rowstride(pixbuf),
                                         gdk_pixbuf_get_n_channels(pixbuf), maskColor)) {
    // Each run becomes a rectangle one pixel high, and the union merges them into one region.
    cairo_rectangle_int_t rectangle{run.x, run.y, run.width, 1};
    cairo_region_union_rectangle(region, &rectangle);
  }
  return region;
}

// Falls back to the first monitor when no primary is set; with no monitor the area stays 0,0,0,0,
// and Show then centres the window on the screen origin.
GdkRectangle WorkArea() {
  GdkRectangle area{0, 0, 0, 0};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer self) {
  // Other keys return FALSE so GTK goes on handling them.
  if (event->keyval != GDK_KEY_Escape && event->keyval != GDK_KEY_Return && event->keyval != GDK_KEY_KP_Enter)
    return FALSE;
  static_cast<PictureWindow*>(self)->ClosedByUser();
  return TRUE;
}

gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer self) {
  // Only a single press of the primary button closes; double-click events and other buttons pass
  // on.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  static_cast<PictureWindow*>(self)->ClosedByUser();
  return TRUE;
}

void OnRealize(GtkWidget* widget, gpointer) {
  // Set on realize because the widget's GdkWindow exists only from then on.
  GdkCursor* hand = gdk_cursor_new_from_name(gtk_widget_get_display(widget), "pointer");
  gdk_window_set_cursor(gtk_widget_get_window(widget), hand);
  if (hand) g_object_unref(hand);
}

}  // namespace

PictureWindow::PictureWindow() = default;

PictureWindow::~PictureWindow() { Close(); }

bool PictureWindow::Show(const PictureWindowOptions& options) {
  Close();
  // With no display nothing is created, and builtIn_ keeps its earlier value.
  if (!gdk_display_get_default()) return false;
  PixbufPtr picture = LoadPicture(options.pictureFile);
  builtIn_ = !picture;
  if (builtIn_) picture = BuiltInPicture(options.builtInCaption);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = window;
  GtkWindow* gtkWindow = GTK_WINDOW(window);
  gtk_window_set_decorated(gtkWindow, FALSE);
  gtk_window_set_resizable(gtkWindow, FALSE);
  gtk_window_set_keep_above(gtkWindow, TRUE);
  gtk_window_set_skip_taskbar_hint(gtkWindow, TRUE);
  gtk_window_set_skip_pager_hint(gtkWindow, TRUE);
  gtk_window_set_type_hint(gtkWindow, options.splash ? GDK_WINDOW_TYPE_HINT_SPLASHSCREEN : GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_title(gtkWindow, options.builtInCaption.c_str());
  gtk_container_add(GTK_CONTAINER(window), gtk_image_new_from_pixbuf(picture.get()));

  int width = gdk_pixbuf_get_width(picture.get());
  int height = gdk_pixbuf_get_height(picture.get());
  gtk_window_set_default_size(gtkWindow, width, height);
  GdkRectangle area = WorkArea();
  // Centres on the work area: a 1920x1040 area at 0,0 with a 360x180 picture gives left 960 - 180
  // = 780 and top 520 - 90 = 430.
  placement_ = {area.x + area.width / 2 - width / 2, area.y + area.height / 2 - height / 2, width, height};
  gtk_window_move(gtkWindow, placement_.left, placement_.top);

  if (options.maskColor) {
    cairo_region_t* shape = ShapeOf(picture.get(), *options.maskColor);
    // The same region shapes both what is drawn and where input is taken.
    gtk_widget_shape_combine_region(window, shape);
    gtk_widget_input_shape_combine_region(window, shape);
    cairo_region_destroy(shape);
  }
  if (options.closeOnClickOrKey) {
    gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK);
    g_signal_connect(window, "key-press-event", G_CALLBACK(OnKeyPress), this);
    g_signal_connect(window, "button-press-event", G_CALLBACK(OnButtonPress), this);
    g_signal_connect(window, "realize", G_CALLBACK(OnRealize), nullptr);
    gtk_window_set_modal(gtkWindow, TRUE);
  }
  gtk_widget_show_all(window);
  gtk_window_present(gtkWindow);
  // Handles every pending event without blocking, so the window is mapped and painted before Show
  // returns even if the caller never runs the main loop.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return true;
}

void PictureWindow::Close() {
  if (!window_) return;
  GtkWidget* window = static_cast<GtkWidget*>(window_);
  // window_ is cleared before the destroy, so Visible and a repeated Close already see no window.
  window_ = nullptr;
  gtk_widget_destroy(window);
}

bool PictureWindow::Visible() const { return window_ && gtk_widget_get_visible(static_cast<GtkWidget*>(window_)); }

// Blocks in g_main_context_iteration until a key or click reaches ClosedByUser, which clears
// window_ and ends the loop.
void PictureWindow::RunModal() {
  // The program ending (a quit message, a signal) ends the modal loop as well.
  while (Visible() && !EventLoop::Main().QuitRequested()) g_main_context_iteration(nullptr, TRUE);
}

void PictureWindow::ClosedByUser() {
  Close();
  // onClosed_ runs only for a close by the user, not for Close called from code or from the
  // destructor.
  if (onClosed_) onClosed_();
}

#else

// Without GTK no window is ever shown: Show reports no desktop.
PictureWindow::PictureWindow() = default;
PictureWindow::~PictureWindow() = default;
bool PictureWindow::Show(const PictureWindowOptions&) { return false; }
void PictureWindow::Close() {}
bool PictureWindow::Visible() const { return false; }
void PictureWindow::RunModal() {}
void PictureWindow::ClosedByUser() {}

#endif

}  // namespace quorvel::platform
