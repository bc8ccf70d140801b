/*
 * Shows progress in a window when one can be opened. It also reports each new percentage to the
 * log callback and, with no window, to stderr, at most once a second except for the last one.
 * TWaitFormThread drives a form from a timer on the main event loop, counting the seconds of a
 * repeating cycle of CycleSeconds.
 */
#include "services/core/uWaitForm.h"

#include <cmath>
#include <cstdio>

#include "platform/EventLoop.h"

namespace quorvel {
namespace {

constexpr std::chrono::seconds kReportInterval{1};
constexpr std::chrono::milliseconds kTickInterval{100};
constexpr int kTicksPerSecond = 10;

}  // namespace

int TWaitForm::Percent(int64_t position, int64_t max) {
  if (max <= 0) return 0;
  // Example: position 3 of max 7 is 42.86 percent, rounded to 43.
  return static_cast<int>(std::lround(static_cast<double>(position) / static_cast<double>(max) * 100.0));
}

bool TWaitForm::CaptionIsWhite(int64_t position, int64_t max) {
  // The caption turns white once past 55% of max, e.g. above 55 of 100.
  return static_cast<double>(position) > static_cast<double>(max) / 10.0 * 5.5;
}

void TWaitForm::UpdateProgress(int64_t position, int64_t max) {
  // The window is tried only once. If it cannot be shown, later updates go on without it.
  if (ShowFlag && !windowTried_) {
    windowTried_ = true;
    window_.Show(Caption, text_);
  }
  position_ = position;
  max_ = max;
  int percent = Percent(position, max);
  if (window_.Visible()) {
    window_.Update(max > 0 ? static_cast<double>(position) / static_cast<double>(max) : 0.0, std::to_string(percent) + "%");
  }
  Report(percent, position >= max);
}

void TWaitForm::Report(int percent, bool last) {
  auto now = std::chrono::steady_clock::now();
  if (percent == lastPercent_) return;
  // The first report, and the last one (position at or beyond max), skip the one-second limit.
  if (!last && lastPercent_ >= 0 && now - lastReport_ < kReportInterval) return;
  lastPercent_ = percent;
  lastReport_ = now;
  std::string line = Caption + ": " + std::to_string(percent) + "%";
  if (log_) log_(line);
  // Without a window, the terminal is where a user waiting for the program looks.
  if (ShowFlag && !window_.Visible()) std::fprintf(stderr, "%s\n", line.c_str());
}

void TWaitFormThread::Resume() {
  if (timer_ != 0) return;
  ticks_ = 0;
  lastSecond_ = -1;
  Tick();
  timer_ = platform::EventLoop::Main().AddTimer(kTickInterval, [this] {
    Tick();
    return true;
  });
}

void TWaitFormThread::Tick() {
  const int cycle = CycleSeconds > 0 ? CycleSeconds : 1;
  // Example with CycleSeconds 3: ticks 0 to 29 give seconds 0, 1 and 2, and tick 30 wraps back to
  // 0. The form shows 0/3 to 2/3 and then starts again, updated only when the second changes.
  if (ticks_ >= cycle * kTicksPerSecond) ticks_ = 0;
  int second = ticks_ / kTicksPerSecond;
  ++ticks_;
  if (second == lastSecond_) return;
  lastSecond_ = second;
  form_.UpdateProgress(second, cycle);
}

void TWaitFormThread::Terminate() {
  if (timer_ == 0) return;
  platform::EventLoop::Main().CancelTimer(timer_);
  timer_ = 0;
  form_.Close();
}

}  // namespace quorvel
