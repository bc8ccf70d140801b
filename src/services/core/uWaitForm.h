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
  // The bar's position and maximum as last set.
  int64_t Position() const { return position_; }
  int64_t Max() const { return max_; }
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
  int64_t position_ = 0;
  int64_t max_ = 100;
  std::chrono::steady_clock::time_point lastReport_{};
};

// The progress window for waits of unknown length (an installer running): the bar fills over
// CycleSeconds, empties and fills again until Terminate. GTK belongs to the main thread, so the
// ticks come from a main-loop timer rather than a thread of their own: the window moves while the
// main loop runs (a caller that waits keeps it running, as ProcessMessagesAndSleep does).
class TWaitFormThread {
 public:
  explicit TWaitFormThread(TWaitForm::TProgressLog log = {}) : form_(std::move(log)) {}
  ~TWaitFormThread() { Terminate(); }
  TWaitFormThread(const TWaitFormThread&) = delete;
  TWaitFormThread& operator=(const TWaitFormThread&) = delete;

  TWaitForm& Form() { return form_; }
  int CycleSeconds = 120;

  void Resume();
  // Hides the window; harmless when not running.
  void Terminate();
  bool Running() const { return timer_ != 0; }
  // One tick of 100 ms (the timer's; tests call it directly).
  void Tick();

 private:
  TWaitForm form_;
  unsigned int timer_ = 0;
  int ticks_ = 0;
  int lastSecond_ = -1;
};

}  // namespace quorvel
