#pragma once
// A wake-up one thread sends to another that waits in poll() (for a child, say): an eventfd that
// stays readable until it is cleared.
#include "platform/UniqueFd.h"

namespace quorvel::platform {

class WakeUp {
 public:
  WakeUp();

  // Any thread; wake-ups sent before the waiter looks are not lost.
  void Send() const;
  // Consumes the wake-ups sent so far.
  void Clear() const;
  // For poll(): readable while a wake-up is pending.
  int Handle() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
};

}  // namespace quorvel::platform
