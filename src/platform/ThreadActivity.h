#pragma once
// Whether a thread of this process is using (or waiting for) a processor, or sleeping in the
// kernel on I/O, a lock or a child. A server tells a busy pool (more threads would only compete
// for the same processors) from a blocked one (more threads let other clients through) by it.
#include <sys/types.h>

#include <optional>

namespace quorvel::platform {

// The calling thread's kernel id.
pid_t CurrentThreadId();

// True: running or runnable; false: sleeping, waiting on a device, or stopped. nullopt when the
// kernel does not say (no such thread, /proc not mounted).
std::optional<bool> IsThreadRunnable(pid_t threadId);

}  // namespace quorvel::platform
