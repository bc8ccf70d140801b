#pragma once
// How the user's locale writes numbers: the thousands separator and the decimal point.
#include <string>

namespace quorvel::platform {

struct NumberSeparators {
  std::string thousands = ",";
  std::string decimal = ".";
};

// From LC_NUMERIC of the environment (LC_ALL, LC_NUMERIC, LANG); the C and POSIX locales, which
// name no thousands separator, read as "," and ".".
NumberSeparators UserNumberSeparators();

}  // namespace quorvel::platform
