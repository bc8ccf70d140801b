#pragma once
// The scheduler's jobs: a crontab-like line of five time fields and a command, and the list of
// them. Matching is done on text: each field becomes a set of value texts, and a minute is due
// when the decimal texts of its minute, hour, day of the month, month and day of the week (no
// leading zeros) are each in their set. Consequences a packager meets, on purpose:
// - a field holding "*" anywhere ("*", "*/15", "1*") is the whole range, with no step;
// - "05" never matches (the minute's text is "5"), while a range "00-05" works;
// - day of the month and day of the week must both match (usual crons take either);
// - names (MON, JAN) and 7 for Sunday never match; a value outside the range never matches;
// - a range with a step ("0-30/5") or reversed bounds ("10-5") adds nothing.
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// One minute of local time as the matcher sees it.
struct TCronTime {
  int Minute = 0;   // 0..59
  int Hour = 0;     // 0..23
  int Day = 1;      // 1..31
  int Month = 1;    // 1..12
  int WeekDay = 0;  // 0 = Sunday ... 6 = Saturday
};

class TQuorvelCron {
 public:
  // Fewer than six fields leave the job empty: it never runs.
  void ParseLine(std::string_view line);
  // Fills set from the text of one field whose "*" means min..max.
  void ParseField(std::string_view text, std::vector<std::string>& set, int max, int min);
  bool IsDue(const TCronTime& time) const;
  bool Empty() const { return Command.empty(); }

  std::vector<std::string> Minutes;
  std::vector<std::string> Hours;
  std::vector<std::string> MonthDays;
  std::vector<std::string> Months;
  std::vector<std::string> WeekDays;
  std::string Command;
  // Range items left out because a bound is not a whole number ("1-x"), for the log.
  std::vector<std::string> SkippedItems;
};

class TQuorvelCronList {
 public:
  // One job per line whose trimmed text is not empty, in order; the list is cleared first.
  void LoadLines(std::string_view text);

  std::vector<TQuorvelCron> Jobs;
  // The lines, trimmed, that gave each job (same order), for the log.
  std::vector<std::string> Lines;
};

}  // namespace quorvel
