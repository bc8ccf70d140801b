/*
 * Hashes file contents with MD5 through OpenSSL's EVP interface and returns uppercase hex, with a
 * cached variant that skips rereading an unchanged file. The cache is a small text file holding a
 * file identity line and the hash; a matching identity returns the stored hash, otherwise the file
 * is hashed again and the cache is rewritten through a temporary file. Sha1Hex hashes bytes in
 * memory and returns lowercase hex.
 */
#include "platform/Digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

#include "platform/UniqueFd.h"

namespace quorvel::platform {
namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// High nibble first, then low: byte 0xA7 gives "A7" or "a7", so length bytes give 2 * length
// characters.
std::string ToHex(const unsigned char* bytes, unsigned int length, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(digits[bytes[i] >> 4]);
    hex.push_back(digits[bytes[i] & 0xF]);
  }
  return hex;
}

}  // namespace

// Reads in 64 KiB chunks; a failed open or read gives nothing, and an empty file hashes no bytes.
// MD5's 16 bytes give the 32 characters Md5FileHexCached checks for.
std::optional<std::string> Md5FileHex(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
  std::array<char, 1 << 16> buffer;
  for (;;) {
    ssize_t got = ::read(fd.Get(), buffer.data(), buffer.size());
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
  return ToHex(digest, length, true);
}

namespace {

// Any change of device, inode, size, modification or change time (to the nanosecond) or of the
// path text gives a different key; stat follows symbolic links.
std::optional<std::string> FileIdentity(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
         std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + ":" +
         std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec) + ":" + path;
}

}  // namespace

// A hit needs both lines read, an identity equal to the current one and a 32-character hash; a
// missing, stale or garbled cache falls through to hashing.
std::optional<std::string> Md5FileHexCached(const std::string& path, const std::string& cacheFile) {
  std::optional<std::string> identity = FileIdentity(path);
  if (!identity) return std::nullopt;
  {
    std::ifstream cache(cacheFile);
    std::string storedIdentity, storedHash;
    if (std::getline(cache, storedIdentity) && std::getline(cache, storedHash) && storedIdentity == *identity &&
        storedHash.size() == 32)
      return storedHash;
  }
  std::optional<std::string> hash = Md5FileHex(path);
  // Changed while it was read: not worth remembering.
  if (!hash || FileIdentity(path) != identity) return hash;
  // Written to a ".partial" file and renamed over the cache, so a reader sees the old cache or the
  // complete new one; a failed write or rename leaves the cache as it was and still returns the
  // hash.
  std::string partial = cacheFile + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << *identity << "\n" << *hash << "\n";
    if (!out) return hash;
  }
  ::rename(partial.c_str(), cacheFile.c_str());
  return hash;
}

// SHA-1's 20 bytes come back as 40 lowercase hex characters.
std::string Sha1Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
  return ToHex(digest, length, false);
}

}  // namespace quorvel::platform
