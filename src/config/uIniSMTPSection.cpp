/*
 * Reads [SMTP] into TSMTPSection. The smart host's account is unscrambled as in the engine
 * sections, and AllowedClients is split from one bar-separated value into a list.
 */
#include "config/uIniSMTPSection.h"

#include "config/uIniValues.h"
#include "config/uScrambledText.h"

namespace quorvel {

namespace {

// Splits on '|', trims spaces and tabs from each part and drops empty parts: " a | b ||c " gives
// "a", "b", "c".
std::vector<std::string> SplitBars(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Using <= lets the text after the last bar be visited even when it is empty; empty text makes
  // one pass and yields nothing.
  while (start <= text.size()) {
    size_t bar = text.find('|', start);
    if (bar == std::string::npos) bar = text.size();
    std::string part = text.substr(start, bar - start);
    size_t first = part.find_first_not_of(" \t");
    size_t last = part.find_last_not_of(" \t");
    // last is valid whenever first is, since the part then holds a character other than a space or
    // tab.
    if (first != std::string::npos) parts.push_back(part.substr(first, last - first + 1));
    start = bar + 1;
  }
  return parts;
}

}  // namespace

void TSMTPSection::Read(const TIniDocument& document) {
  const std::string_view s = kSectionName;
  Start = ReadIniBool(document, s, "Start", Start);
  IP = ReadIniString(document, s, "IP", IP);
  Port = ReadIniInteger(document, s, "Port", Port);
  FindFreePort = ReadIniBool(document, s, "FindFreePort", FindFreePort);
  ServerType = ReadIniInteger(document, s, "ServerType", ServerType);
  SendType = ReadIniInteger(document, s, "SendType", SendType);
  OnTimeoutServerTimeout = ReadIniInteger(document, s, "OnTimeoutServer.Timeout", OnTimeoutServerTimeout);
  OnCountServerCount = ReadIniInteger(document, s, "OnCountServer.Count", OnCountServerCount);
  ServerViaSMTPHost = ReadIniString(document, s, "ServerViaSMTP.Host", ServerViaSMTPHost);
  ServerViaSMTPPort = ReadIniInteger(document, s, "ServerViaSMTP.Port", ServerViaSMTPPort);
  // Reset first so the flag covers only this document.
  CredentialsUnreadable = false;
  for (auto [key, field] : {std::pair{"ServerViaSMTP.Username", &ServerViaSMTPUsername},
                            std::pair{"ServerViaSMTP.Password", &ServerViaSMTPPassword}}) {
    // Empty fallback; on a failed unscramble the field keeps its previous value and only the flag
    // changes.
    std::optional<std::string> plain = UnscrambleText(ReadIniString(document, s, key, ""));
    if (plain) *field = *plain;
    else CredentialsUnreadable = true;
  }
  ServerViaSMTPStartTLS = ReadIniInteger(document, s, "ServerViaSMTP.StartTLS", ServerViaSMTPStartTLS);
  ServerViaSMTPCAFile = ReadIniString(document, s, "ServerViaSMTP.CAFile", ServerViaSMTPCAFile);
  ServerRelayDNSHost = ReadIniString(document, s, "ServerRelay.DNSHost", ServerRelayDNSHost);
  ServerRelayDNSPort = ReadIniInteger(document, s, "ServerRelay.DNSPort", ServerRelayDNSPort);
  ServerRelayDNSTimeout = ReadIniInteger(document, s, "ServerRelay.DNSTimeout", ServerRelayDNSTimeout);
  ServerRelaySMTPPort = ReadIniInteger(document, s, "ServerRelay.SMTPPort", ServerRelaySMTPPort);
  StorageDir = ReadIniString(document, s, "StorageDir", StorageDir);
  SendUnsentMessages = ReadIniBool(document, s, "SendUnsentMessages", SendUnsentMessages);
  AntiVirusDaemon = ReadIniString(document, s, "AntiVirusDaemon", AntiVirusDaemon);
  AntiVirusParams = ReadIniString(document, s, "AntiVirusParams", AntiVirusParams);
  Timeout = ReadIniInteger(document, s, "Timeout", Timeout);
  DefaultSender = ReadIniString(document, s, "DefaultSender", DefaultSender);
  SendOnShutdown = ReadIniBool(document, s, "SendOnShutdown", SendOnShutdown);
  // Read as a 32-bit integer and widened on assignment; the 25 MiB default (26214400) fits the
  // narrowed fallback.
  MaxMessageSize = ReadIniInteger(document, s, "MaxMessageSize", static_cast<int32_t>(MaxMessageSize));
  MaxRecipients = ReadIniInteger(document, s, "MaxRecipients", MaxRecipients);
  // Replaces the whole list on every Read rather than adding to it; the fallback is empty text.
  AllowedClients = SplitBars(ReadIniString(document, s, "AllowedClients", ""));
  RetryInterval = ReadIniInteger(document, s, "RetryInterval", RetryInterval);
  // Both retry keys are read last and fall back to their initial values like the other scalar
  // keys.
  RetryGiveUpHours = ReadIniInteger(document, s, "RetryGiveUpHours", RetryGiveUpHours);
}

}  // namespace quorvel
