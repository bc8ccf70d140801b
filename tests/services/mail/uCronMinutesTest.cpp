// Which minutes the scheduler checks as the clock moves: late wake-ups, clocks set forward and
// back, and jumps.
#include "services/mail/uCronMinutes.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "CronTestSupport.h"

namespace quorvel {
namespace {

using quorvel::testing::LocalMoment;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(CronMinuteTickerTest, EveryMinuteIsCheckedOnceWhateverTheClockDoes) {
  struct Step {
    TCronWallClock::time_point now;
    std::optional<TCronCheck> expected;  // First, Last, JumpedMinutes as offsets to the start minute
  };
  const auto start = LocalMoment(2024, 3, 4, 10, 0, 40);  // 40 seconds into its minute
  const int64_t m = CronMinuteOf(start);
  auto check = [m](int64_t first, int64_t last, int64_t jumped = 0) { return TCronCheck{m + first, m + last, jumped}; };
  const Step steps[] = {
      {start, check(0, 0)},                             // the minute of the start is checked at once
      {start + seconds(15), std::nullopt},              // same minute again: nothing
      {start + seconds(20), check(1, 1)},               // 10:01:00
      {start + minutes(4) + seconds(5), check(2, 4)},   // woke late (a slow machine): 10:02 to 10:04 together
      {start + minutes(3), std::nullopt},               // set back a minute: nothing repeated
      {start + minutes(4) + seconds(10), std::nullopt}, // still the last minute checked
      {start + minutes(5), check(5, 5)},                // past it again: on as before
      {start + minutes(5 + 60), check(6, 65)},          // an hour on: caught up in one check
      {start + minutes(65 + 61), check(126, 126, 60)},  // more than an hour on: a jump, afresh at the new minute
      {start + minutes(126 - 61), check(65, 65, -61)},  // more than an hour back: afresh at the new minute
      {start + minutes(66), check(66, 66)},
  };
  TCronMinuteTicker ticker;
  for (size_t i = 0; i < std::size(steps); ++i) {
    std::optional<TCronCheck> got = ticker.Advance(steps[i].now);
    ASSERT_EQ(got.has_value(), steps[i].expected.has_value()) << "step " << i;
    if (!got) continue;
    EXPECT_EQ(got->First, steps[i].expected->First) << "step " << i;
    EXPECT_EQ(got->Last, steps[i].expected->Last) << "step " << i;
    EXPECT_EQ(got->JumpedMinutes, steps[i].expected->JumpedMinutes) << "step " << i;
  }
}

TEST(CronMinuteTickerTest, SleepsToTheNextMinuteBoundaryLookingAtTheClockNowAndThen) {
  struct Case {
    int second, millisecond;
    std::chrono::milliseconds sleep;
  };
  const Case cases[] = {
      {58, 500, std::chrono::milliseconds(1500)},
      {59, 999, std::chrono::milliseconds(1)},
      {0, 0, kCronLongestSleep},
      {40, 0, kCronLongestSleep},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TCronMinuteTicker::SleepBeforeNextMinute(LocalMoment(2024, 3, 4, 10, 0, c.second, c.millisecond)), c.sleep)
        << c.second << "." << c.millisecond;
}

TEST(CronMinuteTickerTest, LocalTimeOfAMinute) {
  const TCronTime time = LocalCronTime(CronMinuteOf(LocalMoment(2024, 9, 1, 23, 59, 59)));
  EXPECT_EQ(time.Minute, 59);
  EXPECT_EQ(time.Hour, 23);
  EXPECT_EQ(time.Day, 1);
  EXPECT_EQ(time.Month, 9);
  EXPECT_EQ(time.WeekDay, 0);  // a Sunday
}

}  // namespace
}  // namespace quorvel
