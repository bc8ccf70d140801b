/*
 * Provides the scheduler's clock and its minute bookkeeping. TSystemCronClock sleeps on a
 * condition variable that Wake ends early. TCronMinuteTicker keeps the last minute checked and
 * turns each look at the clock into the range of minutes that are due.
 */
#include "services/mail/uCronMinutes.h"

#include <algorithm>
#include <ctime>

namespace quorvel {
namespace {
constexpr int64_t kSecondsPerMinute = 60;
}  // namespace

void TSystemCronClock::Sleep(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate makes a Wake sent before the sleep began end it at once, and clearing the flag
  // afterwards makes each wake end only one sleep.
  woken_.wait_for(lock, duration, [this] { return wakeUp_; });
  wakeUp_ = false;
}

void TSystemCronClock::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wakeUp_ = true;
  }
  woken_.notify_all();
}

int64_t CronMinuteOf(TCronWallClock::time_point moment) {
  // This rounds with floor rather than truncation, so moments before 1970 still round down.
  return std::chrono::floor<std::chrono::minutes>(moment.time_since_epoch()).count();
}

TCronTime LocalCronTime(int64_t minute) {
  const std::time_t seconds = static_cast<std::time_t>(minute * kSecondsPerMinute);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  TCronTime time;
  time.Minute = local.tm_min;
  time.Hour = local.tm_hour;
  time.Day = local.tm_mday;
  time.Month = local.tm_mon + 1;
  time.WeekDay = local.tm_wday;
  return time;
}

std::optional<TCronCheck> TCronMinuteTicker::Advance(TCronWallClock::time_point now) {
  const int64_t minute = CronMinuteOf(now);
  if (!lastChecked_) {
    lastChecked_ = minute;
    return TCronCheck{minute, minute, 0};
  }
  // Example: with minute 100 last checked and now at minute 103, minutes 101 to 103 are due. A gap
  // of 90 gives First = Last = the current minute and JumpedMinutes 89.
  const int64_t passed = minute - *lastChecked_;
  if (passed == 0) return std::nullopt;
  if (passed > kCronClockJumpMinutes || passed < -kCronClockJumpMinutes) {
    lastChecked_ = minute;
    return TCronCheck{minute, minute, passed > 0 ? passed - 1 : passed};
  }
  // Set back a little: wait until the clock is past the last minute checked again.
  if (passed < 0) return std::nullopt;
  TCronCheck check{*lastChecked_ + 1, minute, 0};
  lastChecked_ = minute;
  return check;
}

std::chrono::milliseconds TCronMinuteTicker::SleepBeforeNextMinute(TCronWallClock::time_point now) {
  const auto sinceEpoch = now.time_since_epoch();
  const auto nextMinute = std::chrono::floor<std::chrono::minutes>(sinceEpoch) + std::chrono::minutes(1);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextMinute - sinceEpoch);
  // Rounding up with ceil avoids waking just before the boundary, and the lower bound of 1 ms
  // prevents a zero-length sleep.
  return std::clamp(left, std::chrono::milliseconds(1), kCronLongestSleep);
}

}  // namespace quorvel
