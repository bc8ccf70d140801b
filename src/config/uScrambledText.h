#pragma once
// The scrambled form in which http.ini keeps an engine's account name and password, so they are
// not readable at a glance. It hides; it does not protect: anyone with this program can read them.
// Each byte is XORed with the high byte of a running 16-bit key, and the result written as groups
// of four characters of a 64-character alphabet (six bits each, least significant first).
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

std::string ScrambleText(std::string_view plain);
// nullopt when the text holds a character outside the alphabet or a group of one character.
std::optional<std::string> UnscrambleText(std::string_view scrambled);

}  // namespace quorvel
