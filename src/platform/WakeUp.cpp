/*
 * Sends and clears wake-ups through a non-blocking eventfd counter: each Send adds one, and Clear
 * reads the counter, which resets it to zero.
 */
#include "platform/WakeUp.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace quorvel::platform {

WakeUp::WakeUp() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeUp::Send() const {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd_.Get(), &one, sizeof one);
}

void WakeUp::Clear() const {
  uint64_t pending = 0;
  [[maybe_unused]] const ssize_t drained = ::read(fd_.Get(), &pending, sizeof pending);
}

}  // namespace quorvel::platform
