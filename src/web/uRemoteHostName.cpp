/*
 * Turns a client IP into a host name by reverse lookup, and caches each answer per address for the
 * table's lifetime. A failed lookup yields kUnknownHostName and is cached like a real name.
 */
#include "web/uRemoteHostName.h"

#include <netdb.h>
#include <sys/socket.h>

#include <utility>

#include "platform/SocketAddress.h"

namespace quorvel {

std::string ReverseLookup(const std::string& ip) {
  const auto address = platform::SocketAddress::Parse(ip, 0);
  if (!address) return TRemoteHostNames::kUnknownHostName;
  char host[NI_MAXHOST];
  if (::getnameinfo(address->Get(), address->Length(), host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return TRemoteHostNames::kUnknownHostName;
  return host;
}

TRemoteHostNames& TRemoteHostNames::Shared() {
  static TRemoteHostNames names;
  return names;
}

TRemoteHostNames::TRemoteHostNames(std::chrono::seconds lifetime, size_t maxEntries, TResolver resolve)
    : lifetime_(lifetime), maxEntries_(maxEntries), resolve_(std::move(resolve)) {}

std::string TRemoteHostNames::Lookup(const std::string& ip) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(ip);
    if (found != entries_.end() && found->second.Expires > now) return found->second.Name;
  }
  // Resolved without the lock: one slow answer must not hold up requests from other clients.
  std::string name = resolve_(ip);
  std::lock_guard lock(mutex_);
  // A full table is emptied whole rather than trimmed by age. Two threads resolving one address
  // both store, and the later answer wins.
  if (entries_.size() >= maxEntries_) entries_.clear();
  entries_[ip] = TEntry{name, now + lifetime_};
  return name;
}

}  // namespace quorvel
