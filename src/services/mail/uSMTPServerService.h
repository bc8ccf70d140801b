#pragma once
// The project's local mail server: its applications hand their mail to it on loopback; it keeps
// each message in the store (the program's private data folder unless the project names one)
// and passes it on through the relay, by the send policy: soon after each message, periodically,
// or once enough are waiting. A message leaves the store only when every recipient has a final
// answer: a temporary failure waits and is retried at growing intervals, a permanent one is
// logged as a bounce and kept among the dead letters. Delivery runs on a thread of its own, so
// neither the main thread nor a client ever waits for a remote server.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/TcpServer.h"
#include "services/core/uQuorvelService.h"
#include "services/mail/uIdSMTPRelay.h"
#include "services/mail/uMailStore.h"

namespace quorvel {

struct TSMTPSection;

class TSMTPServerService : public TQuorvelService {
 public:
  explicit TSMTPServerService(TQuorvelServiceList& owner);
  ~TSMTPServerService() override;
  std::string ClassName() const override { return "TSMTPServerService"; }
  bool Start() override;
  void Stop() override;
  void CheckSettings(TSettingsCheck& check) const override;

  int Port() const { return port_; }
  const std::string& StorageFolder() const { return storageFolder_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct TPending {
    // Clock::time_point::max(): waits for the send policy; otherwise its next attempt.
    Clock::time_point due = Clock::time_point::max();
    uint64_t order = 0;
  };

  const TSMTPSection& Settings() const;
  std::string ChooseStorageFolder();
  bool Listen(const std::string& address);
  void ReportStartFailure(const std::string& address, const std::string& reason);
  bool ClientAllowed(const std::string& ip) const;
  platform::HandlerResult Execute(platform::TcpConnection& connection);
  std::string StoreMessage(TIncomingMessage& message, const TEnvelope& envelope, const std::string& client);
  // The send policy after a message was stored.
  void MessageQueued(const std::string& id);
  void DeliveryLoop();
  void ForwardMessage(const std::string& id);
  TIdSMTPRelaySettings RelaySettings() const;
  // The smart host is this server's own listener (its port on this machine): forwarding there
  // would take each message in again, round and round.
  bool SmartHostIsThisServer() const;

  platform::TcpServer listener_;
  std::unique_ptr<TMailStore> store_;
  std::string storageFolder_;
  std::string hostName_;
  std::string listenAddress_;
  int port_ = -1;
  bool forwardsToItself_ = false;  // the delivery thread's own

  // Guards pending_, the policy's timer and stopping_; never held across network or disk work.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, TPending> pending_;
  uint64_t nextOrder_ = 0;
  Clock::time_point policyTimer_ = Clock::time_point::max();
  bool stopping_ = false;
  std::thread delivery_;
  std::mutex relayMutex_;
  TIdSMTPRelay* activeRelay_ = nullptr;
};

}  // namespace quorvel
