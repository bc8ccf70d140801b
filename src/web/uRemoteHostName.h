#pragma once
// The host name of a client address by reverse lookup (REMOTE_HOST), "localhost" when the lookup
// fails. Answers are kept for a while so a slow resolver costs one wait per address, not one per
// request.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quorvel {

// One lookup, no cache.
std::string ReverseLookup(const std::string& ip);

class TRemoteHostNames {
 public:
  static constexpr std::chrono::seconds kDefaultLifetime{300};
  static constexpr size_t kDefaultMaxEntries = 1024;
  static constexpr const char* kUnknownHostName = "localhost";

  // The name of ip, or kUnknownHostName.
  using TResolver = std::function<std::string(const std::string& ip)>;

  // The table CGI programs and rewrite rules both read REMOTE_HOST from.
  static TRemoteHostNames& Shared();

  explicit TRemoteHostNames(std::chrono::seconds lifetime = kDefaultLifetime, size_t maxEntries = kDefaultMaxEntries,
                            TResolver resolve = ReverseLookup);
  std::string Lookup(const std::string& ip);

 private:
  struct TEntry {
    std::string Name;
    std::chrono::steady_clock::time_point Expires;
  };

  std::chrono::seconds lifetime_;
  size_t maxEntries_;
  TResolver resolve_;
  std::mutex mutex_;
  std::unordered_map<std::string, TEntry> entries_;
};

}  // namespace quorvel
