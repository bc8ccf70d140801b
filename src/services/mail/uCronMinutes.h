#pragma once
// Which minutes the scheduler checks, and the clock it reads. Minutes are counted on the wall
// clock (minutes since 1970, UTC), so each real minute is checked once whatever the local time
// does; each is then matched in local time.
//
// The scheduler wakes at each minute boundary, not after a fixed sleep, so it never drifts. A
// minute is never skipped because the scheduler was late (a busy machine, a clock stepped
// forward a little): the minutes missed since the last check are checked together, each job
// running once if it was due in any of them. A clock stepped back never repeats a minute already
// checked. A jump of more than kCronClockJump either way (a machine that slept, a clock set to
// another day) starts afresh at the current minute, since what was missed while the machine
// slept is not made up, as for a program that was not running.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "services/mail/uQuorvelCron.h"

namespace quorvel {

inline constexpr int64_t kCronClockJumpMinutes = 60;
// Longest sleep between two looks at the clock, so a clock set forward is noticed soon.
inline constexpr std::chrono::milliseconds kCronLongestSleep{5000};

using TCronWallClock = std::chrono::system_clock;

class TCronClock {
 public:
  virtual ~TCronClock() = default;
  virtual TCronWallClock::time_point Now() = 0;
  // Returns after duration, or sooner once Wake() was called (each wake-up ends one sleep; one
  // sent before the sleep began ends it at once).
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
  virtual void Wake() = 0;
};

class TSystemCronClock : public TCronClock {
 public:
  TCronWallClock::time_point Now() override { return TCronWallClock::now(); }
  void Sleep(std::chrono::milliseconds duration) override;
  void Wake() override;

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool wakeUp_ = false;
};

// Minutes since 1970 (UTC) of a moment, rounded down.
int64_t CronMinuteOf(TCronWallClock::time_point moment);
// The local time of a minute, as the matcher sees it.
TCronTime LocalCronTime(int64_t minute);

// The minutes one check covers, first to last.
struct TCronCheck {
  int64_t First = 0;
  int64_t Last = 0;
  // The clock jumped by more than kCronClockJumpMinutes since the last check (forward: this many
  // minutes were not checked; backward: negative).
  int64_t JumpedMinutes = 0;
};

class TCronMinuteTicker {
 public:
  // The check due at now, or nothing while now's minute was already checked.
  std::optional<TCronCheck> Advance(TCronWallClock::time_point now);
  // How long to sleep from now until the next minute begins (at most kCronLongestSleep).
  static std::chrono::milliseconds SleepBeforeNextMinute(TCronWallClock::time_point now);

 private:
  std::optional<int64_t> lastChecked_;
};

}  // namespace quorvel
