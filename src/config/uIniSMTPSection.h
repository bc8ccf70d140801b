#pragma once
// [SMTP]: the local mail server the project's applications hand their mail to, and how it passes
// the mail on (a smart host, or the recipients' mail exchangers).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/uIniDocument.h"

namespace quorvel {

struct TSMTPSection {
  static constexpr std::string_view kSectionName = "SMTP";

  bool Start = false;
  // "", "0.0.0.0" and "::" mean 127.0.0.1: the server never listens on every address.
  std::string IP = "127.0.0.1";
  int32_t Port = 25;
  bool FindFreePort = false;
  int32_t ServerType = 0;  // 0: smart host, 1: the recipients' mail exchangers
  int32_t SendType = 0;    // 0: soon after each message, 1: periodically, 2: once Count are waiting
  int32_t OnTimeoutServerTimeout = 300000;
  int32_t OnCountServerCount = 0;
  std::string ServerViaSMTPHost;
  int32_t ServerViaSMTPPort = 25;
  // Account at the smart host (scrambled in the file, like the engines' accounts); empty: none.
  std::string ServerViaSMTPUsername;
  std::string ServerViaSMTPPassword;  // never logged
  // 0: never, 1: when the smart host offers it (default), 2: required. The certificate is checked.
  int32_t ServerViaSMTPStartTLS = 1;
  // Certificates trusted for the smart host; empty: the system's.
  std::string ServerViaSMTPCAFile;
  std::string ServerRelayDNSHost;  // empty: the system's resolvers
  int32_t ServerRelayDNSPort = 53;
  int32_t ServerRelayDNSTimeout = 6000;
  // Port of the mail exchangers in relay mode.
  int32_t ServerRelaySMTPPort = 25;
  std::string StorageDir;  // empty: the program's private data folder
  bool SendUnsentMessages = false;
  std::string AntiVirusDaemon;
  std::string AntiVirusParams;
  // Longest wait for a client's next command or the next part of its message, in milliseconds.
  int32_t Timeout = 30000;
  std::string DefaultSender;
  bool SendOnShutdown = false;
  // Limits of one message.
  int64_t MaxMessageSize = 25LL * 1024 * 1024;
  int32_t MaxRecipients = 100;
  // Clients besides loopback that may hand in mail when IP is not a loopback address.
  std::vector<std::string> AllowedClients;
  // First wait before a temporary failure is retried (it doubles up to an hour), and how long a
  // message is retried before it counts as undeliverable (hours).
  int32_t RetryInterval = 60000;
  int32_t RetryGiveUpHours = 120;
  // Set when the smart host's account is not in the scrambled form (the log says so).
  bool CredentialsUnreadable = false;

  void Read(const TIniDocument& document);
};

}  // namespace quorvel
