/*
 * Builds and drives a GTK progress window without a running main loop: Show makes the window,
 * Update moves the bar and Close destroys it. Each of them drains pending GTK events, so the
 * window is drawn and kept current between the caller's own steps. window_ and bar_ are held as
 * void pointers so the header needs no GTK types, and a null window_ means nothing is shown.
 * Without GTK support Show returns false and the other calls do nothing.
 */
#include "platform/ProgressWindow.h"

#ifdef QUORVEL_HAVE_GTK
#include <gtk/gtk.h>
#endif

namespace quorvel::platform {

ProgressWindow::ProgressWindow() = default;
// Destroying the object closes any window still shown.
ProgressWindow::~ProgressWindow() { Close(); }

#ifdef QUORVEL_HAVE_GTK

namespace {

void RunPendingEvents() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace

bool ProgressWindow::Show(const std::string& caption, const std::string& text) {
  // An earlier window is destroyed first, so each object shows at most one.
  Close();
  if (!gdk_display_get_default()) return false;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtkWindow = GTK_WINDOW(window);
  gtk_window_set_title(gtkWindow, caption.c_str());
  gtk_window_set_resizable(gtkWindow, FALSE);
  gtk_window_set_keep_above(gtkWindow, TRUE);
  // The window never takes the focus, and with no close button the user cannot close it; only
  // Close removes it.
  gtk_window_set_accept_focus(gtkWindow, FALSE);
  gtk_window_set_type_hint(gtkWindow, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_position(gtkWindow, GTK_WIN_POS_CENTER);
  gtk_window_set_deletable(gtkWindow, FALSE);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 9);
  gtk_container_set_border_width(GTK_CONTAINER(box), 9);
  GtkWidget* bar = gtk_progress_bar_new();
  gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(bar), TRUE);
  // A bar as tall as the window's old one, not the theme's thin line.
  GtkCssProvider* style = gtk_css_provider_new();
  gtk_css_provider_load_from_data(style, "progressbar trough, progressbar progress { min-height: 24px; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(style),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The bar's style context holds its own reference to the provider, so this one can be released.
  g_object_unref(style);
  gtk_widget_set_size_request(bar, 250, 33);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  if (!text.empty()) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    // Long text wraps at about 40 characters instead of widening the window.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 40);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  }
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
  window_ = window;
  bar_ = bar;
  // Without this the window would not appear until the caller next hands control to GTK.
  RunPendingEvents();
  return true;
}

void ProgressWindow::Update(double fraction, const std::string& barCaption) {
  // An Update before Show or after Close is ignored.
  if (!window_) return;
  // Clamped to the range the bar accepts: 1.3 shows a full bar, -0.2 an empty one.
  if (fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), fraction);
  gtk_progress_bar_set_text(GTK_PROGRESS_BAR(bar_), barCaption.c_str());
  RunPendingEvents();
}

void ProgressWindow::Close() {
  if (!window_) return;
  // Destroying the window also destroys the bar inside it, so both pointers are cleared.
  gtk_widget_destroy(GTK_WIDGET(window_));
  window_ = nullptr;
  bar_ = nullptr;
  RunPendingEvents();
}

#else

bool ProgressWindow::Show(const std::string&, const std::string&) { return false; }
void ProgressWindow::Update(double, const std::string&) {}
void ProgressWindow::Close() {}

#endif

}  // namespace quorvel::platform
