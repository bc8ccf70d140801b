#pragma once
// The texts of the config/echo/fsize/flastmod directives that depend on a date or a locale: the
// timefmt conversions, DATE_GMT and the abbreviated file size.
//
// A timefmt is scanned with the pattern "%(([^ %]|[a-z])+)" (letter case ignored): every "%"
// followed by a run of characters other than blank and "%" is one conversion, and the text
// between conversions is copied. A run that is not exactly one of the known letters gives
// nothing, so conversions must be separated by blanks ("%D %T" works, "%Y-%m-%d" gives only "").
#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace quorvel {

// Names and separators of one locale, as the directives print them.
struct TSSILocale {
  std::array<std::string, 7> ShortDayNames;  // Sunday first
  std::array<std::string, 7> LongDayNames;
  std::array<std::string, 12> ShortMonthNames;
  std::array<std::string, 12> LongMonthNames;
  std::string DateSeparator = "/";
  std::string TimeSeparator = ":";
  std::string DecimalSeparator = ".";
  std::string ThousandSeparator;

  // The locale's conventions; a name that is not installed gives the C conventions.
  static TSSILocale FromName(const std::string& localeName);
  // The session's locale (LC_ALL, LC_TIME, LANG), resolved once.
  static const TSSILocale& Session();
};

// moment is a broken-down local time (tm_zone names its zone for "%Z").
std::string FormatSSITime(std::string_view timeFmt, const std::tm& moment, const TSSILocale& locale);

// "Tue, 05 Mar 2024 14:03:09 GMT": English names, the moment in UTC.
std::string FormatDateGMT(std::time_t moment);

// Divides by 1024 while the quotient's whole part is not 0, at most four times: "500.00 Bytes",
// "1.50 Kb", "3.00Mb", "2.00 Gb", "1.00 Tb", two decimals with the locale's separators.
std::string AbbreviatedSize(uint64_t size, const TSSILocale& locale);

}  // namespace quorvel
