#pragma once
// Reading and writing single values of the per-project common options file (an INI file). The
// file is read whole on every call, as other copies of the program may have changed it.
#include <optional>
#include <string>

namespace quorvel {

// nullopt when the file does not exist; throws std::runtime_error when it exists but cannot be read.
std::optional<std::string> ReadCommonOption(const std::string& fileName, const std::string& section,
                                            const std::string& ident);
// Writes section/ident = value and saves the file atomically; the folder is not created.
// Throws std::runtime_error with the reason on failure.
void WriteCommonOption(const std::string& fileName, const std::string& section, const std::string& ident,
                       const std::string& value);

}  // namespace quorvel
