#pragma once
// What the user sees while an engine's data is copied: a small window with a progress bar when a
// display is present; without one, a line in the log (and on stderr) at most once a second.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/ProgressWindow.h"

namespace quorvel {

class TWaitForm {
 public:
  using TProgressLog = std::function<void(const std::string& line)>;
  explicit TWaitForm(TProgressLog log = {}) : log_(std::move(log)) {}

  std::string Caption = "Wait ...";
  // When false the window stays hidden (the project's ShowCopyProgressWindow=0); the log still
  // hears of the progress.
  bool ShowFlag = true;

  void SetText(const std::string& text) { text_ = text; }
  // The copy's progress callback (blocks done, blocks in all). Main thread.
  void UpdateProgress(int64_t position, int64_t max);
  void Close() { window_.Close(); }
  bool WindowShown() const { return window_.Visible(); }

  // round(position / max * 100), 0 for an empty copy.
  static int Percent(int64_t position, int64_t max);
  // The bar's caption turns white once the fill has passed under it (past 55 %).
  static bool CaptionIsWhite(int64_t position, int64_t max);

 private:
  void Report(int percent, bool last);

  TProgressLog log_;
  std::string text_;
  platform::ProgressWindow window_;
  bool windowTried_ = false;
  int lastPercent_ = -1;
  std::chrono::steady_clock::time_point lastReport_{};
};

}  // namespace quorvel
