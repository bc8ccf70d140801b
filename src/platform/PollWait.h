#pragma once
// The time-out poll() takes for a wait that ends at a moment, or never.
#include <algorithm>
#include <chrono>
#include <optional>

namespace quorvel::platform {

// The longest single wait: a loop that waits on a far deadline wakes now and then to look again.
inline constexpr std::chrono::milliseconds kLongestPollWait{60'000};

// Milliseconds from now until until, rounded up so the wait never ends early, between 0 and
// kLongestPollWait; -1 (no limit) without a moment.
inline int PollTimeoutMs(const std::optional<std::chrono::steady_clock::time_point>& until) {
  if (!until) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, kLongestPollWait.count()));
}

}  // namespace quorvel::platform
