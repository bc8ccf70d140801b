#pragma once
// A timer whose handler runs on the main thread but which any thread may arm, restart or stop.
// Restarting is only a store of the new deadline, so a web server can restart it on every
// request; the main loop looks at the deadline when the armed wait ends.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvel::platform {

class MainThreadTimer {
 public:
  explicit MainThreadTimer(std::chrono::milliseconds interval = std::chrono::milliseconds(1000));
  ~MainThreadTimer();
  MainThreadTimer(const MainThreadTimer&) = delete;
  MainThreadTimer& operator=(const MainThreadTimer&) = delete;

  std::function<void()> OnTimer;

  void SetInterval(std::chrono::milliseconds interval);
  std::chrono::milliseconds Interval() const { return std::chrono::milliseconds(intervalMs_.load()); }
  // Enabled: fires Interval() after the latest call to Restart (or to SetEnabled(true)).
  void SetEnabled(bool enabled);
  bool Enabled() const { return enabled_.load(); }
  // Disable, then enable: the full interval starts again now.
  void Restart();

 private:
  void Arm();
  bool Check();  // on the main thread

  std::atomic<int64_t> intervalMs_;
  std::atomic<bool> enabled_{false};
  std::atomic<int64_t> deadlineNs_{0};
  std::mutex mutex_;
  unsigned int sourceId_ = 0;  // guarded by mutex_
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace quorvel::platform
