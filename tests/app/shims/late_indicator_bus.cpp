// Preloaded into a process under test: the indicator library's first request for the session
// bus is answered late, after its name watch has already reported the watcher. A loaded machine
// sometimes schedules the two that way; here it happens every time.
#include <dlfcn.h>
#include <gio/gio.h>

#include <atomic>
#include <cstring>

namespace {

constexpr guint kLateByMs = 500;

struct LateAnswer {
  GAsyncReadyCallback callback;
  gpointer data;
  GAsyncResult* result = nullptr;
};

std::atomic<bool> alreadyDelayed{false};

bool InIndicatorLibrary(GAsyncReadyCallback callback) {
  Dl_info info;
  return dladdr(reinterpret_cast<void*>(callback), &info) != 0 && info.dli_fname &&
         std::strstr(info.dli_fname, "appindicator") != nullptr;
}

gboolean Deliver(gpointer pending) {
  auto* late = static_cast<LateAnswer*>(pending);
  late->callback(nullptr, late->result, late->data);
  g_object_unref(late->result);
  delete late;
  return G_SOURCE_REMOVE;
}

void HoldBack(GObject*, GAsyncResult* result, gpointer pending) {
  auto* late = static_cast<LateAnswer*>(pending);
  late->result = G_ASYNC_RESULT(g_object_ref(result));
  g_timeout_add(kLateByMs, Deliver, late);
}

}  // namespace

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static auto real = reinterpret_cast<BusGet>(dlsym(RTLD_NEXT, "g_bus_get"));
  if (!InIndicatorLibrary(callback) || alreadyDelayed.exchange(true)) {
    real(type, cancellable, callback, data);
    return;
  }
  real(type, cancellable, HoldBack, new LateAnswer{callback, data});
}
