#pragma once
// The main thread's event loop. It stands in for the GUI message queue: window messages become
// posted tasks, timers fire on the main thread, and SIGTERM/SIGINT/SIGHUP (the session ending)
// arrive as ordinary events. It runs on GLib's default context so the GTK windows of the desktop
// services share it.
#include <chrono>
#include <cstdint>
#include <functional>

namespace quorvel::platform {

class EventLoop {
 public:
  using TimerId = unsigned int;

  static EventLoop& Main();

  // Runs until Quit(); returns at once when Quit() was already called.
  void Run();
  void Quit();
  bool QuitRequested() const { return quitRequested_; }
  // Dispatches what is pending without waiting ("process the pending GUI messages once").
  void ProcessPending();
  // Runs task on the main thread; callable from any thread.
  void Post(std::function<void()> task);
  // Calls tick on the main thread every interval until it returns false or the timer is cancelled.
  TimerId AddTimer(std::chrono::milliseconds interval, std::function<bool()> tick);
  void CancelTimer(TimerId id);
  // Delivers SIGTERM, SIGINT and SIGHUP to handler on the main thread instead of ending the process.
  void HandleTerminationSignals(std::function<void(int)> handler);
  // Called on every loop iteration; lets the crash reporter see that the main thread is alive.
  void SetHeartbeat(std::function<void()> heartbeat);

 private:
  EventLoop() = default;
  bool quitRequested_ = false;
  void* loop_ = nullptr;
};

// The GLib timer sleeping in the main context: "process messages once, then sleep 1 ms".
void ProcessMessagesAndSleep();

}  // namespace quorvel::platform
