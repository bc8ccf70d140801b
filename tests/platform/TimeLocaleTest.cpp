/*
 * Checks how TimeLocale picks a locale name from the environment variables and which date and time
 * formats it gives. When the named locale is unavailable it falls back to the C locale, with ISO
 * dates and 24-hour time.
 */
#include "platform/TimeLocale.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

TEST(TimeLocaleTest, SessionLocaleIsTheFirstNonEmptyOfLcAllLcTimeLang) {
  struct Case {
    const char* lcAll;
    const char* lcTime;
    const char* lang;
    const char* expected;
  };
  const Case cases[] = {
      {"", "", "", "C"},
      {"", "", "de_DE.UTF-8", "de_DE.UTF-8"},
      {"", "en_GB.UTF-8", "de_DE.UTF-8", "en_GB.UTF-8"},
      {"fr_FR.UTF-8", "en_GB.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveTimeLocaleName(c.lcAll, c.lcTime, c.lang), c.expected);
}

TEST(TimeLocaleTest, CAndMissingLocalesUseIsoDateAnd24HourTime) {
  std::tm moment{};
  // tm_year counts from 1900 and tm_mon from zero, so these fields mean 5 March 2024, shown as
  // "2024-03-05".
  moment.tm_year = 2024 - 1900;
  moment.tm_mon = 2;
  moment.tm_mday = 5;
  moment.tm_hour = 21;
  moment.tm_min = 4;
  moment.tm_sec = 9;
  for (const char* name : {"C", "POSIX", "C.UTF-8", "xx_NOWHERE.UTF-8"}) {
    TimeLocale locale(name);
    EXPECT_EQ(locale.ShortDate(moment), "2024-03-05") << name;
    EXPECT_EQ(locale.LongTime(moment), "21:04:09") << name;
  }
  EXPECT_EQ(TimeLocale("xx_NOWHERE.UTF-8").Name(), "C");
}

TEST(TimeLocaleTest, InstalledLocalesGiveTheirOwnFormats) {
  TimeLocale german("de_DE.UTF-8");
  // Name() differs from the requested name when the locale could not be loaded, as the fallback to
  // "C" above shows.
  if (german.Name() != "de_DE.UTF-8") GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  EXPECT_EQ(german.ShortDateFormat(), "%d.%m.%Y");
  EXPECT_EQ(german.LongTimeFormat(), "%T");
}

}  // namespace
}  // namespace quorvel::platform
