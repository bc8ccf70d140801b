#pragma once
// The time-out poll() takes for a wait that ends at a moment, or never; and that wait itself.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <system_error>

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

// Waits until one of watches is ready (a negative fd is not watched) or until passes (at most
// kLongestPollWait). Returns how many are ready, 0 after the time-out or a signal; throws
// std::system_error when poll itself fails.
inline int WaitForDescriptors(pollfd* watches, size_t count,
                              const std::optional<std::chrono::steady_clock::time_point>& until) {
  const int ready = ::poll(watches, count, PollTimeoutMs(until));
  if (ready >= 0) return ready;
  if (errno == EINTR) return 0;
  throw std::system_error(errno, std::generic_category(), "poll");
}

}  // namespace quorvel::platform
