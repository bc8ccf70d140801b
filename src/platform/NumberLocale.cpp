/*
 * Reads the numeric separators of the environment's locale through a separate locale object,
 * leaving the process's own locale untouched.
 */
#include "platform/NumberLocale.h"

#include <langinfo.h>
#include <locale.h>

namespace quorvel::platform {

NumberSeparators UserNumberSeparators() {
  NumberSeparators separators;
  locale_t user = ::newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
  if (user == static_cast<locale_t>(0)) return separators;
  std::string thousands = ::nl_langinfo_l(THOUSEP, user);
  std::string decimal = ::nl_langinfo_l(RADIXCHAR, user);
  ::freelocale(user);
  // If either separator is empty, both defaults stay, so the two are never mixed across locales.
  if (!thousands.empty() && !decimal.empty()) separators = {thousands, decimal};
  return separators;
}

}  // namespace quorvel::platform
