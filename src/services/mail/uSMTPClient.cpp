/*
 * Delivers one stored message to one SMTP server and reports an outcome for each recipient.
 * Deliver connects to the first address that answers, reads the greeting, and sends EHLO (or
 * HELO). It upgrades with STARTTLS when asked and offered, then greets again, and authenticates
 * when a user name is set. It sends MAIL FROM, then RCPT TO for each recipient, and streams the
 * stored file after DATA. Every recipient starts as Temporary. Refusals become
 * TTransactionFailure, and caught exceptions are turned into outcomes, so the connection is always
 * closed and a list is always returned.
 */
#include "services/mail/uSMTPClient.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include "platform/Folders.h"

namespace quorvel {
namespace {

constexpr size_t kMaxReplyLine = 4096;
constexpr size_t kMaxReplyLines = 200;
constexpr size_t kFileChunk = 256 * 1024;

// A failure that ends the transaction; permanent when the server said 5xx.
struct TTransactionFailure : std::runtime_error {
  TTransactionFailure(TDeliveryResult result, const std::string& text) : std::runtime_error(text), Result(result) {}
  TDeliveryResult Result;
};

TDeliveryResult ResultOf(int code) {
  // 2xx and 3xx count as accepted, and only 5xx is permanent. 4xx and any other code (1xx, 6xx)
  // are temporary.
  if (code >= 200 && code < 400) return TDeliveryResult::Delivered;
  return code >= 500 && code < 600 ? TDeliveryResult::Permanent : TDeliveryResult::Temporary;
}

std::string Base64(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters for every 3 bytes plus a terminating NUL. For 5 bytes that
  // is 4·2+1 = 9 characters of room, and the string is then cut to the 8 returned.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

bool IsLoopbackAddress(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "::1";
}

}  // namespace

std::string TSMTPReply::Text() const {
  std::string text;
  for (const std::string& line : Lines) text += (text.empty() ? "" : " ") + line;
  return text;
}

std::string HeloNameFor(const std::string& machineName, const std::string& localIP) {
  if (machineName.find('.') != std::string::npos && machineName.back() != '.') return machineName;
  if (localIP.find(':') != std::string::npos) return "[IPv6:" + localIP + "]";
  return "[" + localIP + "]";
}

TSMTPReply TSMTPClient::ReadReply() {
  TSMTPReply reply;
  for (;;) {
    std::string line = connection_.ReadLine(kMaxReplyLine);
    // Each reply line must begin with three digits, or the whole transaction fails as temporary.
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])))
      throw TTransactionFailure(TDeliveryResult::Temporary, "malformed reply: " + line);
    reply.Code = std::stoi(line.substr(0, 3));
    reply.Lines.push_back(line);
    // A '-' after the code means more lines follow ("250-SIZE"), while "250 OK" or a bare "250"
    // ends the reply. The code kept is the one from the last line.
    if (line.size() == 3 || line[3] != '-') return reply;
    // The count is checked after the line is added, so a reply is refused once it grows beyond
    // kMaxReplyLines lines.
    if (reply.Lines.size() > kMaxReplyLines) throw TTransactionFailure(TDeliveryResult::Temporary, "reply too long");
  }
}

TSMTPReply TSMTPClient::Command(const std::string& line) {
  connection_.Write(line + "\r\n");
  return ReadReply();
}

void TSMTPClient::Hello(const TSMTPClientOptions& options, const std::string& heloName) {
  // Cleared first, because after STARTTLS the server's extensions are read again and the ones from
  // the clear-text greeting must not carry over.
  extensions_.clear();
  authMechanisms_.clear();
  TSMTPReply reply = Command("EHLO " + heloName);
  if (reply.Code == 250) {
    for (size_t i = 1; i < reply.Lines.size(); ++i) {
      // Skips the four characters "250-" or "250 " and keeps the keyword up to its first space, in
      // upper case.
      std::string keyword = Upper(reply.Lines[i].substr(4));
      extensions_.insert(keyword.substr(0, keyword.find(' ')));
      // The mechanisms are padded with spaces, so a search for " PLAIN " matches only a whole
      // word. For example, "AUTH LOGIN PLAIN" gives " LOGIN PLAIN ".
      if (keyword.rfind("AUTH", 0) == 0 && keyword.size() > 4) authMechanisms_ = " " + keyword.substr(5) + " ";
    }
    return;
  }
  (void)options;
  reply = Command("HELO " + heloName);
  // A refused greeting says nothing about the message: another exchanger, or a later try, may take it.
  if (reply.Code != 250) throw TTransactionFailure(TDeliveryResult::Temporary, "HELO refused: " + reply.Text());
}

void TSMTPClient::Authenticate(const TSMTPClientOptions& options) {
  // A password travels only encrypted, or to this machine.
  const bool local = std::all_of(options.Addresses.begin(), options.Addresses.end(), IsLoopbackAddress);
  if (!connection_.Encrypted() && !local)
    throw TTransactionFailure(TDeliveryResult::Temporary,
                              options.HostName + " offers no encryption; the password is not sent in clear");
  TSMTPReply reply;
  if (authMechanisms_.find(" PLAIN ") != std::string::npos) {
    // PLAIN sends an empty authorisation identity, the user name and the password, separated by
    // NUL bytes, in one Base64 line.
    reply = Command("AUTH PLAIN " + Base64(std::string(1, '\0') + options.Username + '\0' + options.Password));
  } else if (authMechanisms_.find(" LOGIN ") != std::string::npos) {
    reply = Command("AUTH LOGIN");
    // LOGIN sends the user name and then the password, each only after the server has answered
    // 334.
    if (reply.Code == 334) reply = Command(Base64(options.Username));
    if (reply.Code == 334) reply = Command(Base64(options.Password));
  } else {
    throw TTransactionFailure(TDeliveryResult::Temporary,
                              options.HostName + " offers neither AUTH PLAIN nor AUTH LOGIN" +
                                  (extensions_.count("AUTH") ? "" : " (no AUTH at all)"));
  }
  // A refused login is the project's configuration, not the message's fault: it waits and is retried.
  if (reply.Code != 235) throw TTransactionFailure(TDeliveryResult::Temporary, "authentication refused: " + reply.Text());
}

void TSMTPClient::SendMessageFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw TTransactionFailure(TDeliveryResult::Temporary, "the stored message cannot be read: " + path);
  // Reads in 256 KiB pieces. The last, shorter read still sends its gcount bytes, and the file
  // already ends with the terminating "." line, so nothing is added.
  std::string chunk(kFileChunk, '\0');
  while (file) {
    file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::streamsize got = file.gcount();
    if (got > 0) connection_.Write(std::string_view(chunk.data(), static_cast<size_t>(got)));
  }
}

std::vector<TRecipientOutcome> TSMTPClient::Deliver(const TSMTPClientOptions& options, const std::string& sender,
                                                    const std::vector<std::string>& recipients,
                                                    const std::string& messagePath) {
  reachedServer_ = false;
  std::vector<TRecipientOutcome> outcomes;
  // Every recipient starts as Temporary with an empty reason. An empty reason later marks an
  // outcome that no server reply has decided yet.
  for (const std::string& recipient : recipients) outcomes.push_back({recipient, TDeliveryResult::Temporary, ""});
  // With onlyPending, recipients already refused at RCPT keep their own result and reason.
  auto failAll = [&](TDeliveryResult result, const std::string& reason, bool onlyPending) {
    for (TRecipientOutcome& outcome : outcomes)
      if (!onlyPending || outcome.Reason.empty()) outcome.Result = result, outcome.Reason = reason;
  };
  std::vector<size_t> accepted;
  bool dataSent = false;
  try {
    std::string lastError = "no address for " + options.HostName;
    bool connected = false;
    // Addresses are tried in order, and only the last connection error is kept for the reason.
    for (const std::string& address : options.Addresses) {
      try {
        connection_.Connect(address, options.Port, options.ConnectTimeout);
        connected = true;
        break;
      } catch (const std::exception& error) {
        lastError = error.what();
      }
    }
    if (!connected) throw TTransactionFailure(TDeliveryResult::Temporary, lastError);
    // Connecting uses ConnectTimeout, and from here every read and write uses CommandTimeout.
    connection_.SetTimeout(options.CommandTimeout);
    TSMTPReply greeting = ReadReply();
    // A refusing greeting says nothing about the recipients: another exchanger may take them.
    if (greeting.Code != 220) throw TTransactionFailure(TDeliveryResult::Temporary, "greeting: " + greeting.Text());
    const std::string heloName =
        options.HeloName.empty() ? HeloNameFor(platform::MachineName(), connection_.LocalIP()) : options.HeloName;
    Hello(options, heloName);
    // Upgrades only when the mode allows it and the server offers it. Required without an offer
    // fails below, and WhenOffered without one goes on in clear text.
    if (options.StartTLS != TStartTLSMode::Never && extensions_.count("STARTTLS")) {
      TSMTPReply reply = Command("STARTTLS");
      if (reply.Code != 220) throw TTransactionFailure(TDeliveryResult::Temporary, "STARTTLS refused: " + reply.Text());
      try {
        connection_.StartTls(options.Tls);
      } catch (const platform::TlsClientError& error) {
        // Never falls back to clear text after a refused certificate.
        throw TTransactionFailure(TDeliveryResult::Temporary, error.what());
      }
      // The EHLO is repeated over the encrypted channel, because the extensions and AUTH
      // mechanisms may differ there.
      Hello(options, heloName);
    } else if (options.StartTLS == TStartTLSMode::Required) {
      throw TTransactionFailure(TDeliveryResult::Temporary, options.HostName + " does not offer STARTTLS");
    }
    if (!options.Username.empty()) Authenticate(options);
    // Set only after greeting, TLS and login have all succeeded, so a failure before this point
    // leaves it false.
    reachedServer_ = true;

    std::string mailFrom = "MAIL FROM:<" + sender + ">";
    if (extensions_.count("8BITMIME")) mailFrom += " BODY=8BITMIME";
    TSMTPReply reply = Command(mailFrom);
    if (reply.Code != 250) throw TTransactionFailure(ResultOf(reply.Code), "MAIL FROM: " + reply.Text());
    for (size_t i = 0; i < outcomes.size(); ++i) {
      reply = Command("RCPT TO:<" + outcomes[i].Address + ">");
      if (reply.Code == 250 || reply.Code == 251) {
        accepted.push_back(i);
      } else {
        // A refusal that ResultOf would call Delivered (252, for instance) is not taken as
        // acceptance and stays Temporary.
        outcomes[i].Result = ResultOf(reply.Code) == TDeliveryResult::Delivered ? TDeliveryResult::Temporary
                                                                                : ResultOf(reply.Code);
        outcomes[i].Reason = "RCPT TO: " + reply.Text();
      }
    }
    // When no recipient was accepted, the transaction ends without DATA, and each outcome keeps
    // its RCPT reply.
    if (accepted.empty()) {
      Command("RSET");
      Command("QUIT");
      return outcomes;
    }
    reply = Command("DATA");
    if (reply.Code != 354) throw TTransactionFailure(ResultOf(reply.Code), "DATA: " + reply.Text());
    dataSent = true;
    SendMessageFile(messagePath);
    reply = ReadReply();
    // Only this 250 means the server has taken the message.
    TDeliveryResult result = reply.Code == 250 ? TDeliveryResult::Delivered
                             : ResultOf(reply.Code) == TDeliveryResult::Permanent ? TDeliveryResult::Permanent
                                                                                  : TDeliveryResult::Temporary;
    // Only the accepted recipients take the end-of-data result; the refused ones keep their RCPT
    // outcome.
    for (size_t i : accepted) outcomes[i].Result = result, outcomes[i].Reason = "end of data: " + reply.Text();
    try {
      Command("QUIT");
    } catch (const std::exception&) {
    }
  } catch (const TTransactionFailure& failure) {
    // For example, if DATA is answered 451 after two recipients were accepted and one was refused
    // with 550, the refused one stays Permanent while the two accepted ones become Temporary.
    failAll(failure.Result, failure.what(), true);
    for (size_t i : accepted) outcomes[i].Result = failure.Result, outcomes[i].Reason = failure.what();
  } catch (const std::exception& error) {
    // Connection lost or timed out: nothing is known to have arrived, so all of it is tried again.
    const std::string reason = std::string(dataSent ? "during the message: " : "") + error.what();
    failAll(TDeliveryResult::Temporary, reason, true);
    for (size_t i : accepted) outcomes[i].Result = TDeliveryResult::Temporary, outcomes[i].Reason = reason;
  }
  // Reached on every path except the early return for no accepted recipients, so the connection is
  // closed before the outcomes go back.
  connection_.Close();
  return outcomes;
}

}  // namespace quorvel
