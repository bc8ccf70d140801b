#pragma once
// The DNS questions of mail delivery: the mail exchangers (MX) of a domain and the addresses of a
// host, asked of one named server or of the system's resolvers (/etc/resolv.conf). Built on the C
// library's resolver (res_nquery with a private state per call), which every system has and
// which is safe to use from several threads at once.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::platform {

struct DnsServer {
  std::string host;  // IPv4 address; empty: the system's resolvers
  int port = 53;
  // The resolver waits in whole seconds: shorter time-outs are rounded up to one second.
  std::chrono::milliseconds timeout{6000};
};

enum class DnsOutcome {
  Found,
  NoSuchDomain,      // the name does not exist (NXDOMAIN): permanent
  NoRecords,         // the name exists without records of the kind asked
  TemporaryFailure,  // no answer, server failure, refusal: ask again later
};

struct MxRecord {
  uint16_t preference = 0;
  std::string exchange;  // "" for the null MX of a domain that takes no mail
};

struct MxAnswer {
  DnsOutcome outcome = DnsOutcome::TemporaryFailure;
  std::vector<MxRecord> records;  // in the order delivery tries them
};

struct AddressAnswer {
  DnsOutcome outcome = DnsOutcome::TemporaryFailure;
  std::vector<std::string> addresses;  // IPv4 first, then IPv6, as text
};

// Preference as a number ascending, equal preferences by name (case-insensitive).
void SortMailExchangers(std::vector<MxRecord>& records);

MxAnswer LookupMailExchangers(const DnsServer& server, const std::string& domain);
// A literal address answers itself.
AddressAnswer LookupAddresses(const DnsServer& server, const std::string& host);
// Through the system's name service (/etc/hosts first, as every program here finds a host).
AddressAnswer LookupAddressesOfSystem(const std::string& host);

}  // namespace quorvel::platform
