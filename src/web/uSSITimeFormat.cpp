/*
 * Produces the date, time and size texts of SSI directives. FormatSSITime walks a timefmt with a
 * cached PCRE2 pattern and turns each one-letter conversion into text through Convert, using a
 * TSSILocale for names and separators. TSSILocale values are built from a C library locale with
 * nl_langinfo_l, and the session's is built once and cached. FormatDateGMT always uses fixed
 * English names in UTC, and AbbreviatedSize divides by 1024 and formats two decimals with the
 * locale's separators.
 */
#include "web/uSSITimeFormat.h"

// PCRE2 requires the code unit width to be defined before its header is included; 8 selects the
// byte-string API.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <langinfo.h>
#include <locale.h>
#include <pcre2.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>

#include "platform/TimeLocale.h"
#include "web/uSSIDirectives.h"

namespace quorvel {
namespace {

constexpr std::string_view kConversionPattern = "%(([^ %]|[a-z])+)";
// Group 1 is the run after "%"; only a run of length one is converted.
constexpr size_t kKeyGroup = 1;
// Fixed English names, since DATE_GMT ignores the locale.
constexpr std::array<const char*, 7> kEnglishDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kEnglishMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// One more unit than the four divisions can reach would otherwise be missing for sizes of 1 TiB and up.
constexpr std::array<const char*, 5> kSizeUnits = {" Bytes", " Kb", "Mb", " Gb", " Tb"};
// Four divisions reach index 4 of kSizeUnits, the last unit.
constexpr int kMaxSizeDivisions = 4;

const TSSIPattern& ConversionPattern() {
  static const TSSIPattern pattern(kConversionPattern, PCRE2_CASELESS);
  return pattern;
}

// "00" + the number, cut to its last two characters.
std::string TwoDigits(long value) {
  // 5 gives "005" and then "05"; 123 gives "00123" and then "23".
  const std::string text = "00" + std::to_string(value);
  return text.substr(text.size() - 2);
}

// The separator that follows the first conversion of a C library date or time format.
std::string SeparatorOf(const char* format, const char* fallback) {
  if (format == nullptr) return fallback;
  const std::string_view text(format);
  // Only the character two places after "%" counts, the one that follows a one-letter conversion:
  // "%d.%m.%Y" gives ".", and "%H:%M:%S" gives ":".
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != '%') continue;
    const char next = text[i + 2];
    if (next != '%' && !std::isalnum(static_cast<unsigned char>(next))) return std::string(1, next);
    // The conversion letter is skipped, so a "%" right after a conversion starts the next check.
    ++i;
  }
  return fallback;
}

std::string Hours12(const std::tm& moment) {
  // Hour 0 shows as 12, 12 as 12 and 13 as "01".
  const int hour = moment.tm_hour % 12;
  return TwoDigits(hour == 0 ? 12 : hour);
}

std::string IsoWeekNumber(const std::tm& moment) {
  char text[8];
  if (std::strftime(text, sizeof(text), "%V", &moment) == 0) return "";
  return std::to_string(std::atoi(text));
}

// nullopt for an unknown letter, which the caller prints as nothing; the tm fields are used
// directly as indexes into the 7- and 12-entry name arrays.
std::optional<std::string> Convert(char key, const std::tm& moment, const TSSILocale& locale) {
  const int year = moment.tm_year + 1900;
  const int dayOfYear = moment.tm_yday + 1;
  const std::string& ts = locale.TimeSeparator;
  switch (key) {
    case 'a': return locale.ShortDayNames[static_cast<size_t>(moment.tm_wday)];
    case 'A': return locale.LongDayNames[static_cast<size_t>(moment.tm_wday)];
    case 'b':
    case 'h': return locale.ShortMonthNames[static_cast<size_t>(moment.tm_mon)];
    case 'B': return locale.LongMonthNames[static_cast<size_t>(moment.tm_mon)];
    case 'c': return "";
    case 'C': return TwoDigits(static_cast<long>(std::nearbyint(year / 100.0)));
    case 'd': return TwoDigits(moment.tm_mday);
    case 'D':
    // Day first: 5 March 2024 with separator "/" gives "05/03/24".
    case 'x':
      return TwoDigits(moment.tm_mday) + locale.DateSeparator + TwoDigits(moment.tm_mon + 1) + locale.DateSeparator +
             TwoDigits(year % 100);
    case 'e': return std::to_string(moment.tm_mday);
    case 'g':
    case 'y': return TwoDigits(year % 100);
    case 'G':
    case 'Y': return std::to_string(year);
    case 'H': return TwoDigits(moment.tm_hour);
    case 'I': return TwoDigits(moment.tm_hour < 13 ? moment.tm_hour : moment.tm_hour - 12);
    case 'j': return std::to_string(dayOfYear);
    case 'm': return TwoDigits(moment.tm_mon + 1);
    case 'M': return std::to_string(moment.tm_min);
    // A line break here is always CR LF.
    case 'n': return "\r\n";
    case 'p': return moment.tm_hour < 12 ? "AM" : "PM";
    case 'r':
      return Hours12(moment) + ts + TwoDigits(moment.tm_min) + ts + TwoDigits(moment.tm_sec) +
             (moment.tm_hour < 12 ? " AM" : " PM");
    case 'R': return TwoDigits(moment.tm_hour) + ts + TwoDigits(moment.tm_min);
    case 'S': return std::to_string(moment.tm_sec);
    case 't': return "\t";
    case 'T':
    case 'X': return TwoDigits(moment.tm_hour) + ts + TwoDigits(moment.tm_min) + ts + TwoDigits(moment.tm_sec);
    // Monday is 1 and Sunday is 7.
    case 'u': return std::to_string(moment.tm_wday == 0 ? 7 : moment.tm_wday);
    case 'U': return IsoWeekNumber(moment);
    case 'V': return TwoDigits((dayOfYear - 2) / 7 + 1);
    case 'W': return TwoDigits((dayOfYear - 2) / 7);
    case 'w': return std::to_string(moment.tm_wday);
    // The zone the moment was converted in (a fixed zone name would be wrong almost everywhere).
    case 'Z': return moment.tm_zone != nullptr ? moment.tm_zone : "";
    default: return std::nullopt;
  }
}

// Two decimals; the whole part grouped by threes with the locale's separator.
std::string FormatTwoDecimals(double value, const TSSILocale& locale) {
  char text[64];
  // "%.2f" rounds to two decimals before grouping, so 1.005 may print as "1.00" or "1.01",
  // depending on its binary value.
  std::snprintf(text, sizeof(text), "%.2f", value);
  const std::string plain(text);
  const size_t point = plain.find('.');
  const std::string whole = plain.substr(0, point);
  std::string grouped;
  for (size_t i = 0; i < whole.size(); ++i) {
    // A separator comes before each digit that starts a group of three from the right: "1234567"
    // with "," becomes "1,234,567"; an empty separator adds nothing.
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += locale.ThousandSeparator;
    grouped += whole[i];
  }
  return grouped + locale.DecimalSeparator + plain.substr(point + 1);
}

}  // namespace

TSSILocale TSSILocale::FromName(const std::string& localeName) {
  locale_t locale = ::newlocale(LC_TIME_MASK | LC_NUMERIC_MASK, localeName.c_str(), static_cast<locale_t>(0));
  // An unknown locale name falls back to the "C" locale, so the name lookups below still get a
  // locale.
  if (locale == static_cast<locale_t>(0)) locale = ::newlocale(LC_TIME_MASK | LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  TSSILocale result;
  for (int i = 0; i < 7; ++i) {
    result.ShortDayNames[static_cast<size_t>(i)] = ::nl_langinfo_l(ABDAY_1 + i, locale);
    result.LongDayNames[static_cast<size_t>(i)] = ::nl_langinfo_l(DAY_1 + i, locale);
  }
  for (int i = 0; i < 12; ++i) {
    result.ShortMonthNames[static_cast<size_t>(i)] = ::nl_langinfo_l(ABMON_1 + i, locale);
    result.LongMonthNames[static_cast<size_t>(i)] = ::nl_langinfo_l(MON_1 + i, locale);
  }
  // Separators come from the locale's own date and time formats, with "/" and ":" when none can be
  // found.
  result.DateSeparator = SeparatorOf(::nl_langinfo_l(D_FMT, locale), "/");
  result.TimeSeparator = SeparatorOf(::nl_langinfo_l(T_FMT, locale), ":");
  const std::string decimal = ::nl_langinfo_l(RADIXCHAR, locale);
  result.DecimalSeparator = decimal.empty() ? "." : decimal;
  // Every langinfo string is copied into result before freelocale, because the strings belong to
  // the locale object.
  result.ThousandSeparator = ::nl_langinfo_l(THOUSEP, locale);
  ::freelocale(locale);
  return result;
}

const TSSILocale& TSSILocale::Session() {
  // A function-local static is built once, on first use, even with several threads calling.
  static const TSSILocale session = FromName(platform::TimeLocale::Session().Name());
  return session;
}

std::string FormatSSITime(std::string_view timeFmt, const std::tm& moment, const TSSILocale& locale) {
  std::string result;
  size_t copied = 0;
  while (copied < timeFmt.size()) {
    // Each search starts at copied, just after the previous conversion.
    const std::optional<TSSIPattern::TMatch> match = ConversionPattern().Match(timeFmt, copied, false);
    if (!match) break;
    const TSSIPattern::TGroup& whole = (*match)[0];
    const TSSIPattern::TGroup& key = (*match)[kKeyGroup];
    result.append(timeFmt.substr(copied, whole.Offset - copied));
    // A run longer than one character is dropped with nothing in its place, and the literal text
    // before it is kept.
    if (key.Length == 1) result += Convert(timeFmt[key.Offset], moment, locale).value_or("");
    copied = whole.Offset + whole.Length;
  }
  // The literal text after the last conversion, or the whole format when none matched.
  result.append(timeFmt.substr(copied));
  return result;
}

std::string FormatDateGMT(std::time_t moment) {
  std::tm utc{};
  ::gmtime_r(&moment, &utc);
  char text[64];
  std::snprintf(text, sizeof(text), "%s, %.2d %s %.4d %.2d:%.2d:%.2d GMT", kEnglishDays[static_cast<size_t>(utc.tm_wday)],
                utc.tm_mday, kEnglishMonths[static_cast<size_t>(utc.tm_mon)], utc.tm_year + 1900, utc.tm_hour,
                utc.tm_min, utc.tm_sec);
  return text;
}

std::string AbbreviatedSize(uint64_t size, const TSSILocale& locale) {
  double value = static_cast<double>(size);
  int divisions = 0;
  // Divides while the value is at least 1024: 1536 becomes 1.5 after one division and prints as
  // "1.50 Kb"; 1023 stays "1023.00 Bytes".
  while (divisions < kMaxSizeDivisions && std::trunc(value / 1024) != 0) {
    value /= 1024;
    ++divisions;
  }
  return FormatTwoDecimals(value, locale) + kSizeUnits[static_cast<size_t>(divisions)];
}

}  // namespace quorvel
