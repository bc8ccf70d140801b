#pragma once
// The client side of SMTP as the relay speaks it to a smart host or a mail exchanger: greeting,
// EHLO (HELO when refused), STARTTLS with the certificate checked, AUTH PLAIN or LOGIN, and one
// transaction whose outcome is told per recipient. Nothing here retries: the caller decides.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "platform/TcpClient.h"
#include "services/mail/uMailStore.h"

namespace quorvel {

enum class TDeliveryResult { Delivered, Temporary, Permanent };

struct TRecipientOutcome {
  std::string Address;
  TDeliveryResult Result = TDeliveryResult::Temporary;
  std::string Reason;  // the server's reply or our error
};

enum class TStartTLSMode { Never = 0, WhenOffered = 1, Required = 2 };

struct TSMTPClientOptions {
  std::string HostName;  // for TLS name checks and messages
  std::vector<std::string> Addresses;
  int Port = 25;
  std::string HeloName;  // empty: the name of this machine, or the address literal of our end
  TStartTLSMode StartTLS = TStartTLSMode::WhenOffered;
  platform::TlsClientOptions Tls;
  std::string Username;
  std::string Password;
  std::chrono::milliseconds ConnectTimeout{30000};
  std::chrono::milliseconds CommandTimeout{300000};
};

struct TSMTPReply {
  int Code = 0;
  std::vector<std::string> Lines;
  std::string Text() const;
};

class TSMTPClient {
 public:
  explicit TSMTPClient(platform::TcpClient& connection) : connection_(connection) {}

  // Delivers the stored message file to recipients in one transaction. When nothing was said to
  // a recipient (connection refused, greeting refused, TLS failure), every outcome is Temporary
  // and ReachedServer() is false.
  std::vector<TRecipientOutcome> Deliver(const TSMTPClientOptions& options, const std::string& sender,
                                         const std::vector<std::string>& recipients, const std::string& messagePath);
  bool ReachedServer() const { return reachedServer_; }

 private:
  TSMTPReply ReadReply();
  TSMTPReply Command(const std::string& line);
  void Hello(const TSMTPClientOptions& options, const std::string& heloName);
  void Authenticate(const TSMTPClientOptions& options);
  void SendMessageFile(const std::string& path);

  platform::TcpClient& connection_;
  std::set<std::string> extensions_;  // upper-case keywords with their parameters
  std::string authMechanisms_;
  bool reachedServer_ = false;
};

// The EHLO name of this machine: its name when it is fully qualified, else the address literal
// of our end of the connection ("[127.0.0.1]"), as RFC 5321 allows.
std::string HeloNameFor(const std::string& machineName, const std::string& localIP);

}  // namespace quorvel
