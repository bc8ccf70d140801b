/*
 * Turns crontab-like lines into per-field sets of value texts and tests a minute against them.
 * ParseLine splits a line into five time fields and a command. ParseField expands "*" and numeric
 * ranges into decimal texts. IsDue then matches a TCronTime by comparing texts. LoadLines builds
 * one job per non-blank line, keeping each line's text beside its job.
 */
#include "services/mail/uQuorvelCron.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "config/uIniValues.h"
#include "platform/Strings.h"

namespace quorvel {
namespace {

constexpr size_t kTimeFieldCount = 5;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A decimal whole number (digits only, leading zeros allowed) that fits 32 bits.
std::optional<int64_t> WholeNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checking after every digit keeps the value below 2^31 before the next multiplication, so the
    // int64 never overflows. "2147483648" gives nullopt on its last digit.
    if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  }
  return value;
}

bool Contains(const std::vector<std::string>& set, int value) {
  const std::string text = std::to_string(value);
  // The number is turned into text and compared with each item, so "5" matches the item "5" but
  // not "05".
  return std::any_of(set.begin(), set.end(), [&](const std::string& item) { return SameText(item, text); });
}

}  // namespace

void TQuorvelCron::ParseLine(std::string_view line) {
  Minutes.clear();
  Hours.clear();
  MonthDays.clear();
  Months.clear();
  WeekDays.clear();
  Command.clear();
  SkippedItems.clear();
  const std::vector<std::string> fields = SplitQuotedItems(line, IsBlank);
  // Five or fewer fields return with every set and Command cleared, so Empty() is true and the job
  // never runs.
  if (fields.size() <= kTimeFieldCount) return;
  ParseField(fields[0], Minutes, 59, 0);
  ParseField(fields[1], Hours, 23, 0);
  ParseField(fields[2], MonthDays, 31, 1);
  ParseField(fields[3], Months, 12, 1);
  ParseField(fields[4], WeekDays, 6, 0);
  std::string command;
  // Every field after the fifth is joined with single spaces, so runs of blanks between the
  // command's words collapse to one.
  for (size_t i = kTimeFieldCount; i < fields.size(); ++i) command += (command.empty() ? "" : " ") + fields[i];
  Command = Trim(command);
}

void TQuorvelCron::ParseField(std::string_view text, std::vector<std::string>& set, int max, int min) {
  set.clear();
  if (text.find('*') != std::string_view::npos) {
    for (int value = min; value <= max; ++value) set.push_back(std::to_string(value));
    return;
  }
  for (const std::string& item : SplitString(RemoveBlanks(text), ',')) {
    if (item.empty()) continue;
    if (item.find('-') == std::string::npos) {
      // A single item is stored as written and is not checked, so out-of-range or named values
      // simply never match.
      set.push_back(item);
      continue;
    }
    const std::vector<std::string> bounds = SplitString(item, '-');
    // An item such as "1-2-3", which splits into more than two parts, is dropped without being
    // added to SkippedItems.
    if (bounds.size() != 2) continue;
    const std::optional<int64_t> first = WholeNumber(bounds[0]);
    const std::optional<int64_t> last = WholeNumber(bounds[1]);
    if (!first || !last) {
      SkippedItems.push_back(item);
      continue;
    }
    // Numbers outside the field's range can never match a time, so only the part inside it is
    // listed: "0-2000000000" costs sixty texts, not two thousand million.
    for (int64_t value = std::max<int64_t>(*first, min); value <= std::min<int64_t>(*last, max); ++value)
      set.push_back(std::to_string(value));
  }
}

bool TQuorvelCron::IsDue(const TCronTime& time) const {
  if (Empty()) return false;
  return Contains(Minutes, time.Minute) && Contains(Hours, time.Hour) && Contains(MonthDays, time.Day) &&
         Contains(Months, time.Month) && Contains(WeekDays, time.WeekDay);
}

void TQuorvelCronList::LoadLines(std::string_view text) {
  Jobs.clear();
  Lines.clear();
  for (const std::string& rawLine : SplitString(text, '\n')) {
    std::string line = Trim(rawLine);
    // A trailing CR from CRLF text is stripped, and the rest is trimmed again.
    if (!line.empty() && line.back() == '\r') line = Trim(line.substr(0, line.size() - 1));
    if (line.empty()) continue;
    TQuorvelCron job;
    job.ParseLine(line);
    // Jobs with an empty command are kept too, so Jobs[i] and Lines[i] always come from the same
    // line.
    Jobs.push_back(std::move(job));
    Lines.push_back(std::move(line));
  }
}

}  // namespace quorvel
