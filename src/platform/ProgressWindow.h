#pragma once
// A small window with a progress bar and a line of text, kept above other windows without taking
// the focus: what the user sees while an engine's data is copied. GTK, main thread only; without
// a display Show returns false and the caller reports progress another way.
#include <cstdint>
#include <string>

namespace quorvel::platform {

class ProgressWindow {
 public:
  ProgressWindow();
  ~ProgressWindow();
  ProgressWindow(const ProgressWindow&) = delete;
  ProgressWindow& operator=(const ProgressWindow&) = delete;

  bool Show(const std::string& caption, const std::string& text);
  // fraction 0..1; the bar's caption shows the percentage. Lets pending window events run.
  void Update(double fraction, const std::string& barCaption);
  void Close();
  bool Visible() const { return window_ != nullptr; }

 private:
  void* window_ = nullptr;
  void* bar_ = nullptr;
};

}  // namespace quorvel::platform
