/*
 * Runs the program's main-thread loop on GLib's default main context. Each callback is handed to
 * GLib as heap or static user data. A timer's TimerBox is freed by FreeTimer when its source goes.
 * A posted task deletes itself after its single run. The signal and heartbeat callbacks live in
 * file-level globals that their sources read at each dispatch, so replacing them takes effect
 * without new sources. Run makes a new GMainLoop on each call and keeps it in loop_ only while it
 * runs, which is what lets Quit stop it.
 */
#include "platform/EventLoop.h"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <memory>
#include <thread>

namespace quorvel::platform {
namespace {

struct TimerBox {
  std::function<bool()> tick;
};

// When tick returns false the source is removed, and GLib then calls FreeTimer on the box.
gboolean RunTimer(gpointer data) { return static_cast<TimerBox*>(data)->tick() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; }
void FreeTimer(gpointer data) { delete static_cast<TimerBox*>(data); }

gboolean RunPosted(gpointer data) {
  // The unique_ptr deletes the task once it has run, even when it throws.
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
  (*task)();
  return G_SOURCE_REMOVE;
}

struct SignalBox {
  std::function<void(int)>* handler;
  int signal;
};

std::function<void(int)> gSignalHandler;
std::function<void()> gHeartbeat;

gboolean RunSignal(gpointer data) {
  auto* box = static_cast<SignalBox*>(data);
  // An empty handler ignores the signal, but the source stays installed.
  if (*box->handler) (*box->handler)(box->signal);
  return G_SOURCE_CONTINUE;
}

gboolean RunHeartbeat(gpointer) {
  if (gHeartbeat) gHeartbeat();
  return G_SOURCE_CONTINUE;
}

}  // namespace

EventLoop& EventLoop::Main() {
  static EventLoop instance;
  return instance;
}

void EventLoop::Run() {
  // quitRequested_ is never reset, so once Quit has been called every later Run returns at once.
  if (quitRequested_) return;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  loop_ = loop;
  g_main_loop_run(loop);
  loop_ = nullptr;
  g_main_loop_unref(loop);
}

void EventLoop::Quit() {
  quitRequested_ = true;
  if (loop_) g_main_loop_quit(static_cast<GMainLoop*>(loop_));
}

void EventLoop::ProcessPending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void EventLoop::Post(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, RunPosted, new std::function<void()>(std::move(task)), nullptr);
}

EventLoop::TimerId EventLoop::AddTimer(std::chrono::milliseconds interval, std::function<bool()> tick) {
  auto* box = new TimerBox{std::move(tick)};
  // The interval is passed as whole milliseconds. The returned GLib source id is what CancelTimer
  // later removes.
  return g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(interval.count()), RunTimer, box, FreeTimer);
}

void EventLoop::CancelTimer(TimerId id) {
  if (id != 0) g_source_remove(id);
}

void EventLoop::HandleTerminationSignals(std::function<void(int)> handler) {
  gSignalHandler = std::move(handler);
  // The boxes are static so the addresses handed to GLib stay valid. The sources are installed on
  // the first call only; later calls just replace gSignalHandler.
  static SignalBox boxes[] = {{&gSignalHandler, SIGTERM}, {&gSignalHandler, SIGINT}, {&gSignalHandler, SIGHUP}};
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (auto& box : boxes) g_unix_signal_add(box.signal, RunSignal, &box);
}

void EventLoop::SetHeartbeat(std::function<void()> heartbeat) {
  static bool installed = false;
  gHeartbeat = std::move(heartbeat);
  if (!installed) {
    installed = true;
    // One one-second GLib timeout is installed on the first call; later calls only replace
    // gHeartbeat.
    g_timeout_add_seconds(1, RunHeartbeat, nullptr);
  }
}

void ProcessMessagesAndSleep() {
  EventLoop::Main().ProcessPending();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace quorvel::platform
