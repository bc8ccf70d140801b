#include "platform/MainThreadTimer.h"

#include <glib.h>

#include <memory>

namespace quorvel::platform {
namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct TimerCall {
  MainThreadTimer* timer;
  std::shared_ptr<std::atomic<bool>> alive;
  bool (*check)(MainThreadTimer*);
};

}  // namespace

MainThreadTimer::MainThreadTimer(std::chrono::milliseconds interval) : intervalMs_(interval.count()) {}

MainThreadTimer::~MainThreadTimer() {
  alive_->store(false);
  std::lock_guard lock(mutex_);
  if (sourceId_ != 0) {
    // Removing a source is safe from any thread; a callback already running sees alive_ false.
    if (GSource* source = g_main_context_find_source_by_id(nullptr, sourceId_)) g_source_destroy(source);
    sourceId_ = 0;
  }
}

void MainThreadTimer::SetInterval(std::chrono::milliseconds interval) { intervalMs_.store(interval.count()); }

void MainThreadTimer::SetEnabled(bool enabled) {
  if (!enabled) {
    enabled_.store(false);
    return;
  }
  deadlineNs_.store(NowNs() + intervalMs_.load() * 1'000'000);
  enabled_.store(true);
  Arm();
}

void MainThreadTimer::Restart() { SetEnabled(true); }

void MainThreadTimer::Arm() {
  std::lock_guard lock(mutex_);
  if (sourceId_ != 0) return;  // the armed wait will see the new deadline
  int64_t waitMs = (deadlineNs_.load() - NowNs()) / 1'000'000;
  if (waitMs < 0) waitMs = 0;
  auto* call = new TimerCall{this, alive_, [](MainThreadTimer* timer) { return timer->Check(); }};
  GSource* source = g_timeout_source_new(static_cast<guint>(waitMs));
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* pending = static_cast<TimerCall*>(data);
        if (!pending->alive->load()) return G_SOURCE_REMOVE;
        return pending->check(pending->timer) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      call, [](gpointer data) { delete static_cast<TimerCall*>(data); });
  sourceId_ = g_source_attach(source, nullptr);
  g_source_unref(source);
}

bool MainThreadTimer::Check() {
  {
    std::lock_guard lock(mutex_);
    sourceId_ = 0;
  }
  if (!enabled_.load()) return false;
  if (NowNs() < deadlineNs_.load()) {
    Arm();  // restarted meanwhile: wait for the rest
    return false;
  }
  // Like a periodic timer: it fires again an interval later unless the handler disables it.
  deadlineNs_.store(NowNs() + intervalMs_.load() * 1'000'000);
  if (OnTimer) OnTimer();
  if (enabled_.load()) Arm();
  return false;
}

}  // namespace quorvel::platform
