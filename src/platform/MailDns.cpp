/*
 * Asks DNS for a domain's mail exchangers and a host's addresses through the C resolver, giving
 * each lookup its own Resolver state. A Resolver sets the time-out and a single retry. When a
 * server host is given, it replaces the configured name servers with that IPv4 address. Query maps
 * the resolver's h_errno to a DnsOutcome. The two lookups parse the raw answer with the ns_
 * functions and keep only records of the type asked, while LookupAddressesOfSystem goes through
 * getaddrinfo instead.
 */
#include "platform/MailDns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace quorvel::platform {
namespace {

// Large enough for any UDP answer and most TCP ones the resolver falls back to.
constexpr int kAnswerSize = 65536;

// A resolver state of our own for one question; closed with the object.
class Resolver {
 public:
  // If res_ninit fails, the object stays unusable and every Query reports TemporaryFailure.
  explicit Resolver(const DnsServer& server) {
    std::memset(&state_, 0, sizeof state_);
    ok_ = res_ninit(&state_) == 0;
    if (!ok_) return;
    // Rounded up to whole seconds and at least 1: 2500 ms gives 3, and 0 gives 1.
    const auto seconds = (server.timeout.count() + 999) / 1000;
    state_.retrans = static_cast<int>(std::max<long long>(1, seconds));
    state_.retry = 1;
    if (server.host.empty()) return;
    in_addr address{};
    // A host that is not an IPv4 literal, a name or an IPv6 address, leaves the object unusable.
    if (inet_pton(AF_INET, server.host.c_str(), &address) != 1) {
      ok_ = false;
      return;
    }
    // This one server replaces the configured list.
    state_.nscount = 1;
    state_.nsaddr_list[0].sin_family = AF_INET;
    state_.nsaddr_list[0].sin_addr = address;
    state_.nsaddr_list[0].sin_port = htons(static_cast<uint16_t>(server.port));
  }
  ~Resolver() {
    if (ok_) res_nclose(&state_);
  }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The answer's length, or -1 with the outcome set.
  int Query(const std::string& name, int type, unsigned char* answer, DnsOutcome& outcome) {
    if (!ok_) {
      outcome = DnsOutcome::TemporaryFailure;
      return -1;
    }
    // answer must hold kAnswerSize bytes; res_nquery writes no more than that.
    int length = res_nquery(&state_, name.c_str(), ns_c_in, type, answer, kAnswerSize);
    if (length >= 0) {
      outcome = DnsOutcome::Found;
      return length;
    }
    switch (state_.res_h_errno) {
      case HOST_NOT_FOUND: outcome = DnsOutcome::NoSuchDomain; break;
      case NO_DATA: outcome = DnsOutcome::NoRecords; break;
      default: outcome = DnsOutcome::TemporaryFailure; break;  // TRY_AGAIN, NO_RECOVERY, no server
    }
    return -1;
  }

 private:
  struct __res_state state_;
  bool ok_ = false;
};

bool IsLiteralAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

void SortMailExchangers(std::vector<MxRecord>& records) {
  std::stable_sort(records.begin(), records.end(), [](const MxRecord& a, const MxRecord& b) {
    if (a.preference != b.preference) return a.preference < b.preference;
    return strcasecmp(a.exchange.c_str(), b.exchange.c_str()) < 0;
  });
}

MxAnswer LookupMailExchangers(const DnsServer& server, const std::string& domain) {
  MxAnswer result;
  Resolver resolver(server);
  // 64 KiB, kept off the stack.
  auto answer = std::make_unique<unsigned char[]>(kAnswerSize);
  int length = resolver.Query(domain, ns_t_mx, answer.get(), result.outcome);
  if (length < 0) return result;
  ns_msg message;
  if (ns_initparse(answer.get(), length, &message) != 0) {
    result.outcome = DnsOutcome::TemporaryFailure;
    return result;
  }
  for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
    ns_rr record;
    if (ns_parserr(&message, ns_s_an, i, &record) != 0) continue;
    // MX data is a 16-bit preference followed by a name of at least one byte, hence the minimum of
    // 3.
    if (ns_rr_type(record) != ns_t_mx || ns_rr_rdlen(record) < 3) continue;
    const unsigned char* data = ns_rr_rdata(record);
    char name[NS_MAXDNAME];
    // The name may point back into the message through compression, so it is expanded against the
    // whole message; a name that fails to expand skips the record.
    if (dn_expand(ns_msg_base(message), ns_msg_end(message), data + 2, name, sizeof name) < 0) continue;
    std::string exchange = name;
    // A lone "." is the null MX.
    if (exchange == ".") exchange.clear();
    result.records.push_back({static_cast<uint16_t>(ns_get16(data)), exchange});
  }
  // A reply whose records were all skipped becomes NoRecords, not Found.
  if (result.records.empty()) result.outcome = DnsOutcome::NoRecords;
  SortMailExchangers(result.records);
  return result;
}

AddressAnswer LookupAddresses(const DnsServer& server, const std::string& host) {
  AddressAnswer result;
  if (IsLiteralAddress(host)) {
    result.outcome = DnsOutcome::Found;
    result.addresses.push_back(host);
    return result;
  }
  Resolver resolver(server);
  auto answer = std::make_unique<unsigned char[]>(kAnswerSize);
  bool anyTemporary = false;
  bool noSuchDomain = false;
  // Asking for A before AAAA puts IPv4 first; one buffer serves both answers.
  for (int type : {ns_t_a, ns_t_aaaa}) {
    DnsOutcome outcome;
    int length = resolver.Query(host, type, answer.get(), outcome);
    if (length < 0) {
      anyTemporary |= outcome == DnsOutcome::TemporaryFailure;
      noSuchDomain |= outcome == DnsOutcome::NoSuchDomain;
      continue;
    }
    ns_msg message;
    if (ns_initparse(answer.get(), length, &message) != 0) continue;
    for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
      ns_rr record;
      if (ns_parserr(&message, ns_s_an, i, &record) != 0 || ns_rr_type(record) != type) continue;
      char text[INET6_ADDRSTRLEN];
      int family = type == ns_t_a ? AF_INET : AF_INET6;
      size_t expected = type == ns_t_a ? 4 : 16;
      // A record of the wrong length is passed over rather than read.
      if (ns_rr_rdlen(record) != expected) continue;
      if (inet_ntop(family, ns_rr_rdata(record), text, sizeof text)) result.addresses.push_back(text);
    }
  }
  // Any address means Found; otherwise a temporary failure of either query beats NoSuchDomain,
  // which beats NoRecords. Example: NXDOMAIN for A and a time-out for AAAA give TemporaryFailure.
  if (!result.addresses.empty()) result.outcome = DnsOutcome::Found;
  else if (anyTemporary) result.outcome = DnsOutcome::TemporaryFailure;
  else result.outcome = noSuchDomain ? DnsOutcome::NoSuchDomain : DnsOutcome::NoRecords;
  return result;
}

AddressAnswer LookupAddressesOfSystem(const std::string& host) {
  AddressAnswer result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // SOCK_STREAM keeps each address from being listed once per socket type; the find below drops
  // any repeats that remain.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int error = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (error != 0) {
    // Only EAI_NONAME is permanent; any other error is temporary.
    result.outcome = error == EAI_NONAME ? DnsOutcome::NoSuchDomain : DnsOutcome::TemporaryFailure;
    return result;
  }
  for (addrinfo* entry = list; entry; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN];
    const void* address = entry->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr);
    if (inet_ntop(entry->ai_family, address, text, sizeof text) &&
        std::find(result.addresses.begin(), result.addresses.end(), text) == result.addresses.end())
      result.addresses.push_back(text);
  }
  freeaddrinfo(list);
  // Success with no address gives NoRecords.
  result.outcome = result.addresses.empty() ? DnsOutcome::NoRecords : DnsOutcome::Found;
  return result;
}

}  // namespace quorvel::platform
