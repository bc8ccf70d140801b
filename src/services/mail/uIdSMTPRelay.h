#pragma once
// Passes one stored message on: to the project's smart host (strSMTP), or straight to the mail
// exchangers of each recipient's domain (strRelay), found by MX look-up; a domain without MX
// records is delivered to its own address (the implicit MX of RFC 5321). The outcome is told per
// recipient (delivered, to be retried, undeliverable), so the caller keeps every message until
// each of its recipients has a final answer.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/MailDns.h"
#include "platform/TcpClient.h"
#include "services/mail/uSMTPClient.h"

namespace quorvel {

enum class TIdSMTPRelayType { strSMTP = 0, strRelay = 1 };

struct TIdSMTPRelaySettings {
  TIdSMTPRelayType SMTPRelayType = TIdSMTPRelayType::strSMTP;
  // strSMTP
  std::string Host;
  int Port = 25;
  std::string Username;
  std::string Password;
  TStartTLSMode StartTLS = TStartTLSMode::WhenOffered;
  std::string CAFile;
  // strRelay
  platform::DnsServer DNS;
  int ExchangerPort = 25;
  std::chrono::milliseconds ConnectTimeout{30000};
  std::chrono::milliseconds CommandTimeout{300000};
};

class TIdSMTPRelay {
 public:
  explicit TIdSMTPRelay(TIdSMTPRelaySettings settings) : settings_(std::move(settings)) {}

  std::vector<TRecipientOutcome> Send(const TEnvelope& envelope, const std::string& messagePath);
  // From another thread: the attempt under way ends at once (its recipients stay for a retry),
  // and so does every later one.
  void Interrupt();

 private:
  std::vector<TRecipientOutcome> SendToSmartHost(const TEnvelope& envelope, const std::string& messagePath);
  std::vector<TRecipientOutcome> SendToExchangers(const TEnvelope& envelope, const std::string& messagePath);
  std::vector<TRecipientOutcome> SendToDomain(const std::string& domain, const std::string& sender,
                                              const std::vector<std::string>& recipients,
                                              const std::string& messagePath);
  std::vector<TRecipientOutcome> Attempt(const TSMTPClientOptions& options, const std::string& sender,
                                         const std::vector<std::string>& recipients, const std::string& messagePath,
                                         bool& reachedServer);

  TIdSMTPRelaySettings settings_;
  std::mutex connectionMutex_;
  platform::TcpClient* active_ = nullptr;
  std::atomic<bool> interrupted_{false};
};

// The domain of an address (after its last "@"), lower case; "" when it has none.
std::string DomainOf(const std::string& address);

}  // namespace quorvel
