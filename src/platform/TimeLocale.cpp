/*
 * Works out the session's time locale from the environment and turns it into strftime formats for
 * short dates and long times, switching to the ISO 8601 formats whenever the locale is a C locale,
 * cannot be opened, or reports an empty format. Session() builds one shared instance on first use.
 * ShortDate and LongTime both go through Render, which formats with the opened locale when there
 * is one and doubles its buffer until the text fits.
 */
#include "platform/TimeLocale.h"

#include <langinfo.h>

#include <cstdlib>

namespace quorvel::platform {

namespace {

// Render tries 64, 128, 256, 512, 1024, 2048 and 4096 bytes, so there are at most seven attempts.
constexpr size_t kFirstBufferSize = 64;
constexpr size_t kMaxBufferSize = 4096;

std::string_view EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

}  // namespace

std::string ResolveTimeLocaleName(std::string_view lcAll, std::string_view lcTime, std::string_view lang) {
  // LC_ALL wins over LC_TIME, which wins over LANG; for example ("", "de_DE.UTF-8", "en_US") gives
  // "de_DE.UTF-8".
  for (std::string_view candidate : {lcAll, lcTime, lang}) {
    if (!candidate.empty()) return std::string(candidate);
  }
  return "C";
}

bool IsCLocaleName(std::string_view name) {
  // "C.UTF-8" counts as a C locale, but a name such as "Catalan" does not, because only the "C."
  // prefix is matched.
  return name == "C" || name == "POSIX" || name.starts_with("C.");
}

const TimeLocale& TimeLocale::Session() {
  // The environment is read once, before any thread could change it; getenv is used rather than
  // our published table because the locale belongs to the user's session, not to the project.
  static const TimeLocale session(
      ResolveTimeLocaleName(EnvironmentValue("LC_ALL"), EnvironmentValue("LC_TIME"), EnvironmentValue("LANG")));
  return session;
}

TimeLocale::TimeLocale(const std::string& name) : name_(name) {
  // A C locale is never opened here, so locale_ stays null and the two formats stay empty; the
  // fall-back below then supplies the ISO formats. newlocale returns null for a name that is not
  // installed, which ends the same way.
  if (!IsCLocaleName(name)) locale_ = ::newlocale(LC_TIME_MASK, name.c_str(), static_cast<locale_t>(0));
  if (locale_ != static_cast<locale_t>(0)) {
    shortDateFormat_ = ::nl_langinfo_l(D_FMT, locale_);
    longTimeFormat_ = ::nl_langinfo_l(T_FMT, locale_);
  }
  // Both formats must be non-empty; one empty format is enough to replace the pair, so a date
  // format and a time format from different conventions are never mixed.
  if (shortDateFormat_.empty() || longTimeFormat_.empty()) {
    if (locale_ != static_cast<locale_t>(0)) ::freelocale(locale_);
    locale_ = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    // A requested C name such as "POSIX" or "C.UTF-8" is kept as given, while a name that could
    // not be used is reported as "C".
    if (!IsCLocaleName(name_)) name_ = "C";
    shortDateFormat_ = kIsoShortDateFormat;
    longTimeFormat_ = kIsoLongTimeFormat;
  }
}

TimeLocale::~TimeLocale() {
  if (locale_ != static_cast<locale_t>(0)) ::freelocale(locale_);
}

std::string TimeLocale::ShortDate(const std::tm& moment) const { return Render(shortDateFormat_, moment); }

std::string TimeLocale::LongTime(const std::tm& moment) const { return Render(longTimeFormat_, moment); }

std::string TimeLocale::Render(const std::string& format, const std::tm& moment) const {
  for (size_t size = kFirstBufferSize; size <= kMaxBufferSize; size *= 2) {
    std::string buffer(size, '\0');
    // strftime_l is used only when a locale is open; otherwise plain strftime follows the
    // process's current LC_TIME.
    size_t length = locale_ != static_cast<locale_t>(0)
                        ? ::strftime_l(buffer.data(), buffer.size(), format.c_str(), &moment, locale_)
                        : ::strftime(buffer.data(), buffer.size(), format.c_str(), &moment);
    // strftime returns 0 when the text does not fit, so the loop tries a larger buffer. A format
    // whose output is empty also returns 0 every time and ends with an empty string.
    if (length > 0) {
      buffer.resize(length);
      return buffer;
    }
  }
  return {};
}

}  // namespace quorvel::platform
