/*
 * Pins FormatSSITime, AbbreviatedSize and FormatDateGMT to fixed texts. Moment builds a UTC
 * std::tm with weekday and day of year filled in. Most cases use the "C" locale, whose names are
 * English; one test compares against a German locale when the system has it. The expected texts
 * follow this formatter's own rules: some keys pad with zero (%d 05) and others do not (%M 3, %S
 * 9, %j 65).
 */
#include "web/uSSITimeFormat.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Tuesday, 5 March 2024, 14:03:09, the 65th day of the year, ISO week 10.
std::tm Moment(int year = 2024, int month = 3, int day = 5, int hour = 14, int minute = 3, int second = 9) {
  std::tm moment{};
  moment.tm_year = year - 1900;
  moment.tm_mon = month - 1;
  moment.tm_mday = day;
  moment.tm_hour = hour;
  moment.tm_min = minute;
  moment.tm_sec = second;
  const std::time_t asUtc = ::timegm(&moment);  // fills weekday and day of the year
  ::gmtime_r(&asUtc, &moment);
  return moment;
}

const TSSILocale& English() {
  // Built once and shared by every test in this file.
  static const TSSILocale locale = TSSILocale::FromName("C");
  return locale;
}

TEST(SSITimeFormat, EveryConversionKey) {
  const std::tm moment = Moment();
  struct TCase {
    const char* format;
    const char* expected;
  };
  const TCase cases[] = {
      {"%a", "Tue"}, {"%A", "Tuesday"}, {"%b", "Mar"}, {"%h", "Mar"}, {"%B", "March"}, {"%c", ""},
      {"%C", "20"}, {"%d", "05"}, {"%D", "05/03/24"}, {"%x", "05/03/24"}, {"%e", "5"}, {"%g", "24"},
      {"%y", "24"}, {"%G", "2024"}, {"%Y", "2024"}, {"%H", "14"}, {"%I", "02"}, {"%j", "65"},
      {"%m", "03"}, {"%M", "3"}, {"%n", "\r\n"}, {"%p", "PM"}, {"%r", "02:03:09 PM"}, {"%R", "14:03"},
      {"%S", "9"}, {"%t", "\t"}, {"%T", "14:03:09"}, {"%X", "14:03:09"}, {"%u", "2"}, {"%U", "10"},
      {"%V", "10"}, {"%W", "09"}, {"%w", "2"}, {"%Z", "GMT"},
  };
  // %D and %x both give day/month/year here: 05/03/24 for 5 March 2024.
  for (const TCase& c : cases) EXPECT_EQ(FormatSSITime(c.format, moment, English()), c.expected) << c.format;
}

TEST(SSITimeFormat, ConversionsAreRunsUpToABlankOrPercent) {
  const std::tm moment = Moment();
  struct TCase {
    const char* format;
    const char* expected;
  };
  // A run starts at "%" and ends before a blank or the next "%". Only a whole run that is a key is
  // replaced; any other run is dropped. So "%Y-%m-%d" drops "%Y-" and "%m-" and keeps only "%d",
  // giving "05". "%%d" copies the lone "%" and then formats "%d", giving "%05".
  const TCase cases[] = {
      {"%D %T", "05/03/24 14:03:09"},
      {"%A %d %B %Y", "Tuesday 05 March 2024"},
      {"%Y-%m-%d", "05"},       // "%Y-" and "%m-" are no keys
      {"%d.%m.%Y", "2024"},     // likewise "%d." and "%m."
      {"%%d", "%05"},
      {"100% sure", "100% sure"},
      {"at %q or %dd", "at  or "},
      {"Day %j of %Y%", "Day 65 of 2024%"},  // a "%" that starts no run is copied
      {"", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(FormatSSITime(c.format, moment, English()), c.expected) << c.format;
}

TEST(SSITimeFormat, TwelveHourClockAndCentury) {
  EXPECT_EQ(FormatSSITime("%I %p %r", Moment(2024, 3, 5, 0, 5, 0), English()), "00 AM 12:05:00 AM");
  EXPECT_EQ(FormatSSITime("%I %p %r", Moment(2024, 3, 5, 12, 0, 0), English()), "12 PM 12:00:00 PM");
  EXPECT_EQ(FormatSSITime("%I", Moment(2024, 3, 5, 13, 0, 0), English()), "01");
  // 1999 / 100 is 19.99, which gives 20, so %C rounds rather than truncating the year.
  EXPECT_EQ(FormatSSITime("%C", Moment(1999), English()), "20");
  EXPECT_EQ(FormatSSITime("%C", Moment(2050), English()), "20");  // halves round to even
  // On the year's first day the three week keys give three different texts, including an unpadded
  // %U.
  EXPECT_EQ(FormatSSITime("%V %W %U", Moment(2024, 1, 1), English()), "01 00 1");
}

TEST(SSITimeFormat, NamesAndSeparatorsComeFromTheLocale) {
  const TSSILocale german = TSSILocale::FromName("de_DE.UTF-8");
  // Index 2 holds Tuesday, counting from Sunday as tm_wday does. If the German name is absent, the
  // locale is not installed and the test is skipped.
  if (german.LongDayNames[2] != "Dienstag") GTEST_SKIP() << "the German locale is not installed";
  EXPECT_EQ(FormatSSITime("%A %d %B %D", Moment(), german), "Dienstag 05 März 05.03.24");
  // 1536 / 1024 is 1.5, written with the locale's decimal comma. 1023 * 1024 stays at 1023 Kb,
  // which brings in the thousands dot.
  EXPECT_EQ(AbbreviatedSize(1536, german), "1,50 Kb");
  EXPECT_EQ(AbbreviatedSize(1023 * 1024, german), "1.023,00 Kb");
  const TSSILocale unknown = TSSILocale::FromName("xx_NOWHERE");
  // A locale name the system does not know falls back to the English names.
  EXPECT_EQ(unknown.LongMonthNames[2], "March");
}

TEST(SSITimeFormat, AbbreviatedSizes) {
  struct TCase {
    uint64_t size;
    const char* expected;
  };
  // Below 1024 the size stays in Bytes. Each step of 1024 moves up one unit, and Tb is the last
  // unit: 3000 << 40 stays at 3000.00 Tb.
  const TCase cases[] = {
      {0, "0.00 Bytes"},        {500, "500.00 Bytes"},         {1023, "1023.00 Bytes"},
      {1024, "1.00 Kb"},        {1536, "1.50 Kb"},             {3145728, "3.00Mb"},
      {1073741824, "1.00 Gb"},  {5ull << 40, "5.00 Tb"},       {3000ull << 40, "3000.00 Tb"},
  };
  for (const TCase& c : cases) EXPECT_EQ(AbbreviatedSize(c.size, English()), c.expected) << c.size;
}

TEST(SSITimeFormat, DateGmtIsTheMomentInUtcWithEnglishNames) {
  EXPECT_EQ(FormatDateGMT(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The same instant as Moment(), given as seconds since 1970.
  EXPECT_EQ(FormatDateGMT(1709647389), "Tue, 05 Mar 2024 14:03:09 GMT");
}

}  // namespace
}  // namespace quorvel
