// The scheduler's text matching. Where it parts from the usual cron meaning, the case says so.
#include "services/mail/uQuorvelCron.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

using Set = std::vector<std::string>;

Set Range(int from, int to) {
  Set values;
  for (int v = from; v <= to; ++v) values.push_back(std::to_string(v));
  return values;
}

Set Joined(Set a, const Set& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(QuorvelCronTest, FieldTextBecomesASetOfValueTexts) {
  struct Case {
    std::string text;
    int max, min;
    Set expected;
  };
  const Case cases[] = {
      {"*", 59, 0, Range(0, 59)},
      {"*", 6, 0, Range(0, 6)},
      {"*", 31, 1, Range(1, 31)},
      // Usual cron: every 15 minutes. Here: a star anywhere is the whole range, no step.
      {"*/15", 59, 0, Range(0, 59)},
      {"1*", 23, 0, Range(0, 23)},
      {"0,30", 59, 0, {"0", "30"}},
      {" 8 - 17 ", 23, 0, Range(8, 17)},
      {"1-5", 6, 0, Range(1, 5)},
      // Items are kept as written: "05" stays "05" (and never matches), names stay names.
      {"05", 59, 0, {"05"}},
      {"MON", 6, 0, {"MON"}},
      {"7", 6, 0, {"7"}},
      {"75", 59, 0, {"75"}},
      // Range bounds are numbers: leading zeros go.
      {"00-05", 59, 0, Range(0, 5)},
      {"5,,7,", 59, 0, {"5", "7"}},
      // Shapes that add nothing: reversed bounds, a step on a range, three parts, an open end.
      {"10-5", 59, 0, {}},
      {"0-30/5", 59, 0, {}},
      {"1-2-3", 59, 0, {}},
      {"-5", 59, 0, {}},
      {"5-", 59, 0, {}},
      {"a-b", 59, 0, {}},
      // Bounds beyond the field's range list only the part inside it (the rest could never match).
      {"50-2000000000", 59, 0, Range(50, 59)},
      {"0-99999999999", 59, 0, {}},  // not a 32-bit number
      {"1-3,10-12", 12, 1, Joined(Range(1, 3), Range(10, 12))},
  };
  for (const Case& c : cases) {
    TQuorvelCron job;
    Set set{"stale"};
    job.ParseField(c.text, set, c.max, c.min);
    EXPECT_EQ(set, c.expected) << c.text;
  }
}

TEST(QuorvelCronTest, RangesThatAreNotNumbersAreReportedForTheLog) {
  TQuorvelCron job;
  job.ParseLine("1-x,5 * * * 0-30/5 /bin/true");
  EXPECT_EQ(job.Minutes, Set{"5"});
  EXPECT_EQ(job.SkippedItems, (Set{"1-x", "0-30/5"}));
  EXPECT_EQ(job.Command, "/bin/true");
}

TEST(QuorvelCronTest, LinesSplitAtBlanksWithQuotedFieldsKeptWhole) {
  struct Case {
    std::string line;
    std::string command;  // "" when the job is empty
    Set minutes;
  };
  const Case cases[] = {
      {"0 * * * * /bin/echo a", "/bin/echo a", {"0"}},
      {"  0\t*  *   * *    /bin/echo    a   b  ", "/bin/echo a b", {"0"}},
      {"0 * * * * \"/opt/my tool/run\"  \"a  b\" 'c  d'", "\"/opt/my tool/run\" \"a  b\" 'c  d'", {"0"}},
      // A quoted time field is one field, quotes kept: it never matches.
      {"\"0 1\" * * * * x", "x", {"\"01\""}},
      {"0 * * * * GET http://127.0.0.1/cron.php", "GET http://127.0.0.1/cron.php", {"0"}},
      // Fewer than six fields: a job that never runs.
      {"0 * * * *", "", {}},
      {"@hourly /bin/true", "", {}},
  };
  for (const Case& c : cases) {
    TQuorvelCron job;
    job.ParseLine(c.line);
    EXPECT_EQ(job.Command, c.command) << c.line;
    EXPECT_EQ(job.Minutes, c.minutes) << c.line;
    EXPECT_EQ(job.Empty(), c.command.empty()) << c.line;
  }
}

TCronTime At(int minute, int hour, int day, int month, int weekDay) { return TCronTime{minute, hour, day, month, weekDay}; }

TEST(QuorvelCronTest, AMinuteIsDueWhenAllFiveFieldsMatchAsText) {
  struct Case {
    std::string line;
    TCronTime time;
    bool due;
  };
  // 2024-09-01 is a Sunday, 2024-09-02 a Monday.
  const Case cases[] = {
      {"0,30 8-17 * * 1-5 x", At(30, 8, 2, 9, 1), true},
      {"0,30 8-17 * * 1-5 x", At(0, 17, 6, 9, 5), true},
      {"0,30 8-17 * * 1-5 x", At(15, 8, 2, 9, 1), false},
      {"0,30 8-17 * * 1-5 x", At(0, 18, 2, 9, 1), false},
      {"0,30 8-17 * * 1-5 x", At(0, 8, 1, 9, 0), false},
      // Day of month and day of week must both match (usual cron: either). The first of a month
      // that is not a Sunday does not run; a Sunday that is not the first does not run.
      {"0 0 1 * 0 x", At(0, 0, 1, 9, 0), true},
      {"0 0 1 * 0 x", At(0, 0, 1, 10, 2), false},
      {"0 0 1 * 0 x", At(0, 0, 8, 9, 0), false},
      {"*/15 * * * * x", At(7, 3, 4, 5, 6), true},
      {"05 * * * * x", At(5, 3, 4, 5, 6), false},
      {"00-05 * * * * x", At(5, 3, 4, 5, 6), true},
      {"0 0 * * 7 x", At(0, 0, 1, 9, 0), false},  // usual cron: 7 is Sunday
      {"0 0 * JAN * x", At(0, 0, 1, 1, 1), false},
      {"0 0 31 2 * x", At(0, 0, 28, 2, 3), false},
      {"0 * * * *", At(0, 0, 1, 1, 1), false},  // an empty job never runs
  };
  for (const Case& c : cases) {
    TQuorvelCron job;
    job.ParseLine(c.line);
    EXPECT_EQ(job.IsDue(c.time), c.due) << c.line << " at " << c.time.Hour << ":" << c.time.Minute << " day "
                                        << c.time.Day << " month " << c.time.Month << " weekday " << c.time.WeekDay;
  }
}

TEST(QuorvelCronTest, ListLoadsOneJobPerNonEmptyLine) {
  TQuorvelCronList list;
  list.Jobs.resize(3);
  list.LoadLines("\n  * * * * * a  \r\n\n   \n0 0 * * *\n* * * * * get http://x/\n");
  ASSERT_EQ(list.Jobs.size(), 3u);
  EXPECT_EQ(list.Jobs[0].Command, "a");
  EXPECT_TRUE(list.Jobs[1].Empty());
  EXPECT_EQ(list.Jobs[2].Command, "get http://x/");
  EXPECT_EQ(list.Lines, (Set{"* * * * * a", "0 0 * * *", "* * * * * get http://x/"}));
}

}  // namespace
}  // namespace quorvel
