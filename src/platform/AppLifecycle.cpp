/*
 * One flag records the first close request and posts RunHandler to the main loop. A handler set
 * after a request is posted again, so an early request runs once a handler exists.
 */
#include "platform/AppLifecycle.h"

#include <atomic>
#include <mutex>

#include "platform/EventLoop.h"

namespace quorvel::platform {
namespace {

std::mutex gMutex;
std::function<void()> gHandler;
std::atomic<bool> gRequested{false};

void RunHandler() {
  std::function<void()> handler;
  {
    std::lock_guard lock(gMutex);
    // The handler is copied under the lock and called outside it, so it may itself call
    // SetMainFormCloseHandler.
    handler = gHandler;
  }
  // Without a main form yet, the request waits for SetMainFormCloseHandler.
  if (handler) handler();
}

}  // namespace

void SetMainFormCloseHandler(std::function<void()> handler) {
  {
    std::lock_guard lock(gMutex);
    gHandler = std::move(handler);
  }
  if (gRequested.load()) EventLoop::Main().Post(RunHandler);
}

void RequestMainFormClose() {
  // Only the first request posts, and the flag is never cleared.
  if (gRequested.exchange(true)) return;
  EventLoop::Main().Post(RunHandler);
}

bool MainFormCloseRequested() { return gRequested.load(); }

}  // namespace quorvel::platform
