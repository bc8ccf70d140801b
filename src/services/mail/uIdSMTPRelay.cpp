/*
 * Delivers one message over SMTP, either through a configured smart host or straight to each
 * recipient domain's mail exchangers, and returns one outcome per recipient. Send picks the path
 * from SMTPRelayType. The exchanger path groups recipients by domain, looks up each domain's MX
 * records and tries the exchangers in turn. Every connection goes through Attempt, which registers
 * it as active_ under connectionMutex_ so that Interrupt, called from another thread, can break it
 * off.
 */
#include "services/mail/uIdSMTPRelay.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace quorvel {
namespace {

// Gives every recipient the same result and reason; it is used for failures that happen before any
// server answers.
std::vector<TRecipientOutcome> AllWith(const std::vector<std::string>& recipients, TDeliveryResult result,
                                       const std::string& reason) {
  std::vector<TRecipientOutcome> outcomes;
  for (const std::string& recipient : recipients) outcomes.push_back({recipient, result, reason});
  return outcomes;
}

bool AllTemporary(const std::vector<TRecipientOutcome>& outcomes) {
  return std::all_of(outcomes.begin(), outcomes.end(),
                     [](const TRecipientOutcome& o) { return o.Result == TDeliveryResult::Temporary; });
}

}  // namespace

std::string DomainOf(const std::string& address) {
  size_t at = address.rfind('@');
  if (at == std::string::npos || at + 1 == address.size()) return "";
  std::string domain = address.substr(at + 1);
  std::transform(domain.begin(), domain.end(), domain.begin(), [](unsigned char c) { return std::tolower(c); });
  return domain;
}

std::vector<TRecipientOutcome> TIdSMTPRelay::Send(const TEnvelope& envelope, const std::string& messagePath) {
  if (settings_.SMTPRelayType == TIdSMTPRelayType::strRelay) return SendToExchangers(envelope, messagePath);
  return SendToSmartHost(envelope, messagePath);
}

void TIdSMTPRelay::Interrupt() {
  // The flag is set before the lock is taken, and Attempt checks it under the same lock. So an
  // attempt either sees the flag and never connects, or its connection is already in active_ when
  // Interrupt looks.
  interrupted_ = true;
  std::lock_guard<std::mutex> lock(connectionMutex_);
  if (active_) active_->Interrupt();
}

std::vector<TRecipientOutcome> TIdSMTPRelay::Attempt(const TSMTPClientOptions& options, const std::string& sender,
                                                     const std::vector<std::string>& recipients,
                                                     const std::string& messagePath, bool& reachedServer) {
  platform::TcpClient connection;
  {
    std::lock_guard<std::mutex> lock(connectionMutex_);
    if (interrupted_) return AllWith(recipients, TDeliveryResult::Temporary, "the mail server is stopping");
    // This points at a local object, and it is reset to nullptr under the lock below before
    // connection goes out of scope on the normal return.
    active_ = &connection;
  }
  TSMTPClient client(connection);
  std::vector<TRecipientOutcome> outcomes = client.Deliver(options, sender, recipients, messagePath);
  reachedServer = client.ReachedServer();
  std::lock_guard<std::mutex> lock(connectionMutex_);
  active_ = nullptr;
  return outcomes;
}

std::vector<TRecipientOutcome> TIdSMTPRelay::SendToSmartHost(const TEnvelope& envelope, const std::string& messagePath) {
  if (settings_.Host.empty())
    return AllWith(envelope.Recipients, TDeliveryResult::Temporary, "no smart host is set ([SMTP] ServerViaSMTP.Host)");
  TSMTPClientOptions options;
  options.HostName = settings_.Host;
  // The smart host is resolved with the system's resolver, not with the DNS setting used to find
  // exchangers.
  platform::AddressAnswer addresses = platform::LookupAddressesOfSystem(settings_.Host);
  if (addresses.outcome != platform::DnsOutcome::Found)
    return AllWith(envelope.Recipients, TDeliveryResult::Temporary, "the smart host " + settings_.Host + " has no address");
  options.Addresses = addresses.addresses;
  options.Port = settings_.Port;
  options.StartTLS = settings_.StartTLS;
  // The smart host gets CAFile and true here, whereas exchangers get an empty CA file and false.
  options.Tls = {settings_.Host, settings_.CAFile, true};
  options.Username = settings_.Username;
  options.Password = settings_.Password;
  options.ConnectTimeout = settings_.ConnectTimeout;
  options.CommandTimeout = settings_.CommandTimeout;
  // reached goes unused here, because there is no other host to fall back to.
  bool reached = false;
  return Attempt(options, envelope.Sender, envelope.Recipients, messagePath, reached);
}

std::vector<TRecipientOutcome> TIdSMTPRelay::SendToExchangers(const TEnvelope& envelope, const std::string& messagePath) {
  // One transaction per domain, domains in the order their first recipient was named.
  std::vector<std::string> order;
  // std::map groups recipients by domain but sorts its keys, so order keeps the sequence in which
  // domains were first seen. Example: b@y, a@x, c@y sends first to y with b and c, then to x with
  // a.
  std::map<std::string, std::vector<std::string>> byDomain;
  std::vector<TRecipientOutcome> outcomes;
  for (const std::string& recipient : envelope.Recipients) {
    std::string domain = DomainOf(recipient);
    if (domain.empty()) {
      // Addresses without a domain come first in the result, before any domain's outcomes.
      outcomes.push_back({recipient, TDeliveryResult::Permanent, "the address has no domain"});
      continue;
    }
    if (!byDomain.count(domain)) order.push_back(domain);
    byDomain[domain].push_back(recipient);
  }
  for (const std::string& domain : order) {
    std::vector<TRecipientOutcome> part = SendToDomain(domain, envelope.Sender, byDomain[domain], messagePath);
    outcomes.insert(outcomes.end(), part.begin(), part.end());
  }
  return outcomes;
}

std::vector<TRecipientOutcome> TIdSMTPRelay::SendToDomain(const std::string& domain, const std::string& sender,
                                                          const std::vector<std::string>& recipients,
                                                          const std::string& messagePath) {
  platform::MxAnswer mx = platform::LookupMailExchangers(settings_.DNS, domain);
  switch (mx.outcome) {
    case platform::DnsOutcome::NoSuchDomain:
      return AllWith(recipients, TDeliveryResult::Permanent, "the domain " + domain + " does not exist");
    case platform::DnsOutcome::TemporaryFailure:
      return AllWith(recipients, TDeliveryResult::Temporary, "the DNS gave no answer for " + domain);
    case platform::DnsOutcome::NoRecords:
      // No MX record: the domain's own address serves as its exchanger.
      mx.records = {{0, domain}};
      break;
    case platform::DnsOutcome::Found:
      break;
  }
  // A single record with an empty exchange is the null MX form, which declares that the domain
  // takes no mail, so no exchanger is tried.
  if (mx.records.size() == 1 && mx.records[0].exchange.empty())
    return AllWith(recipients, TDeliveryResult::Permanent, "the domain " + domain + " accepts no mail (null MX)");
  // last starts as a temporary failure, so running out of exchangers or having every lookup fail
  // still returns one outcome per recipient.
  std::vector<TRecipientOutcome> last =
      AllWith(recipients, TDeliveryResult::Temporary, "no mail exchanger of " + domain + " could be reached");
  for (const platform::MxRecord& exchanger : mx.records) {
    platform::AddressAnswer addresses = platform::LookupAddresses(settings_.DNS, exchanger.exchange);
    if (addresses.outcome != platform::DnsOutcome::Found) {
      // Only the reason changes here; the results stay temporary.
      for (TRecipientOutcome& outcome : last) outcome.Reason = "no address for the mail exchanger " + exchanger.exchange;
      continue;
    }
    TSMTPClientOptions options;
    options.HostName = exchanger.exchange;
    options.Addresses = addresses.addresses;
    options.Port = settings_.ExchangerPort;
    // Exchangers are found by name through the DNS, so a certificate proves little: encryption
    // is taken when offered and not required (opportunistic, RFC 7435).
    options.StartTLS = TStartTLSMode::WhenOffered;
    options.Tls = {exchanger.exchange, "", false};
    options.ConnectTimeout = settings_.ConnectTimeout;
    options.CommandTimeout = settings_.CommandTimeout;
    bool reached = false;
    last = Attempt(options, sender, recipients, messagePath, reached);
    // The next exchanger only when this one gave no answer on any recipient.
    if (reached && !AllTemporary(last)) return last;
    // An interrupt stops the search after the current attempt, returning that attempt's outcomes.
    if (interrupted_) break;
  }
  return last;
}

}  // namespace quorvel
