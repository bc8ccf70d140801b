#pragma once
// Configuration and catalogue files are written by hand on Windows or Linux machines: UTF-8 (with
// or without a byte-order mark) or the Western Windows code page. Both become UTF-8 here.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

// Text files larger than this are refused rather than read whole into memory.
inline constexpr size_t kMaxTextFileBytes = 64u * 1024u * 1024u;

bool IsValidUtf8(std::string_view bytes);
// Windows-1252 to UTF-8. The five bytes the code page leaves undefined become the C1 control of
// the same number, as Windows itself converts them.
std::string Cp1252ToUtf8(std::string_view bytes);
// A leading UTF-8 byte-order mark is dropped; the rest is kept when it is valid UTF-8 and read
// as Windows-1252 otherwise.
std::string DecodeText(std::string_view bytes);
// The decoded content of a text file; nullopt when the file does not exist. Throws
// std::runtime_error naming the file and the reason when it exists but cannot be read.
std::optional<std::string> ReadTextFile(const std::string& path);

}  // namespace quorvel::platform
