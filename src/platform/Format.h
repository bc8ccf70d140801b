#pragma once
// Fills "%s" and "%d" placeholders of catalogue and log texts with already formatted arguments.
// Catalogue texts come from a file shipped with the project, so they are never used as a printf
// format: an unknown or surplus placeholder is kept as written, a missing argument becomes "".
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvel {

std::string Format(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace quorvel
