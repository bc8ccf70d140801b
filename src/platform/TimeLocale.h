#pragma once
// The date and time conventions of the user's session, standing in for the system's short date
// and long time formats. The session locale is the first non-empty of LC_ALL, LC_TIME and LANG,
// as POSIX resolves it. In the C/POSIX locale (a service or a bare shell, rarely a desktop) the
// C library would give the US-style "%m/%d/%y"; we use ISO 8601 dates and 24-hour times instead,
// so that such a log is never ambiguous when read elsewhere.
#include <locale.h>

#include <ctime>
#include <string>
#include <string_view>

namespace quorvel::platform {

inline constexpr const char* kIsoShortDateFormat = "%Y-%m-%d";
inline constexpr const char* kIsoLongTimeFormat = "%H:%M:%S";

// First non-empty of the three, else "C".
std::string ResolveTimeLocaleName(std::string_view lcAll, std::string_view lcTime, std::string_view lang);
bool IsCLocaleName(std::string_view name);

class TimeLocale {
 public:
  // The session's conventions, resolved once from the process environment.
  static const TimeLocale& Session();

  // The named locale; the C conventions when the name is a C locale or is not installed.
  explicit TimeLocale(const std::string& name);
  ~TimeLocale();
  TimeLocale(const TimeLocale&) = delete;
  TimeLocale& operator=(const TimeLocale&) = delete;

  // The locale in use: the requested name, or "C" after a fall-back.
  const std::string& Name() const { return name_; }
  const std::string& ShortDateFormat() const { return shortDateFormat_; }
  const std::string& LongTimeFormat() const { return longTimeFormat_; }

  std::string ShortDate(const std::tm& moment) const;
  std::string LongTime(const std::tm& moment) const;

 private:
  std::string Render(const std::string& format, const std::tm& moment) const;

  locale_t locale_ = static_cast<locale_t>(0);
  std::string name_;
  std::string shortDateFormat_;
  std::string longTimeFormat_;
};

}  // namespace quorvel::platform
