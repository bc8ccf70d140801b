#pragma once
// The monotonic clock as of the kernel's last tick: at most a tick (1-4 ms) behind the precise
// reading, on the same scale as std::chrono::steady_clock, and far cheaper to read. For the
// deadlines and lifetimes a request path checks each time (seconds, half a second), where the
// precise clock showed up in profiles.
#include <time.h>

#include <chrono>

namespace quorvel::platform {

inline std::chrono::steady_clock::time_point CoarseSteadyNow() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(now.tv_sec) +
                                                                      std::chrono::nanoseconds(now.tv_nsec)));
}

}  // namespace quorvel::platform
