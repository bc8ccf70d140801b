#pragma once
// A borderless window that shows one picture, centred on the work area and kept above other
// windows; pixels of the mask colour are left out of the window's shape, so the desktop shows
// through them and they take no clicks. The splash screens and the about box are such windows.
// GTK, so main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {

// One pixel row's run of visible (not masked) pixels: [x, x + width) on row y.
struct PixelRun {
  int x = 0;
  int y = 0;
  int width = 0;
  bool operator==(const PixelRun&) const = default;
};

// Runs of pixels whose colour differs from maskColor (red + green * 256 + blue * 65536), row by
// row, left to right. pixels holds height rows of rowStride bytes, channels bytes per pixel
// (red, green, blue first).
std::vector<PixelRun> VisibleRuns(const uint8_t* pixels, int width, int height, int rowStride, int channels,
                                  uint32_t maskColor);

struct PictureWindowOptions {
  std::string pictureFile;             // a missing or unreadable file gives the built-in picture
  std::optional<uint32_t> maskColor;   // none: the whole picture is shown
  std::string builtInCaption;          // text drawn on the built-in picture
  bool splash = true;                  // splash screen; otherwise a dialog (the about box)
  bool closeOnClickOrKey = false;      // a click on the picture, Escape or Enter closes it
};

class PictureWindow {
 public:
  struct Placement {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
  };

  PictureWindow();
  ~PictureWindow();
  PictureWindow(const PictureWindow&) = delete;
  PictureWindow& operator=(const PictureWindow&) = delete;

  // Shows the window (closing one shown before). False without a desktop.
  bool Show(const PictureWindowOptions& options);
  void Close();
  bool Visible() const;
  Placement Where() const { return placement_; }
  bool ShowsBuiltInPicture() const { return builtIn_; }
  // Runs the main loop until the window is closed.
  void RunModal();
  // Called after the window was closed by a click or a key.
  void SetOnClosed(std::function<void()> onClosed) { onClosed_ = std::move(onClosed); }

  // The GtkWidget of the shown window, nullptr when none (tests send it events).
  void* Widget() const { return window_; }

  // Handlers of the window's events; public for the GTK callbacks.
  void ClosedByUser();

 private:
  void* window_ = nullptr;  // GtkWidget*
  Placement placement_;
  bool builtIn_ = false;
  std::function<void()> onClosed_;
};

}  // namespace quorvel::platform
