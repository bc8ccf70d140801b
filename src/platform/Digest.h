#pragma once
// Digests of published standards, computed by OpenSSL.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

// MD5 (RFC 1321) of a file's bytes as 32 upper-case hex digits; nullopt when unreadable.
std::optional<std::string> Md5FileHex(const std::string& path);
// The same, remembered in cacheFile against the file's identity (device, inode, size, change
// and modification times, which any rewrite of the file changes): a program of tens of megabytes
// is read once, not at every start. A cache that cannot be read or written only costs the reading.
std::optional<std::string> Md5FileHexCached(const std::string& path, const std::string& cacheFile);
std::string Sha1Hex(std::string_view data);

}  // namespace quorvel::platform
