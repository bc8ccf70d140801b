#pragma once
// Digests of published standards, computed by OpenSSL.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

// MD5 (RFC 1321) of a file's bytes as 32 upper-case hex digits; nullopt when unreadable.
std::optional<std::string> Md5FileHex(const std::string& path);
std::string Sha1Hex(std::string_view data);

}  // namespace quorvel::platform
