/*
 * Parses and answers an SMTP conversation line by line. Line routes each received line either to
 * Command, which enforces the order HELO/EHLO, MAIL, RCPT, DATA and fills the envelope, or to
 * DataLine, which appends message text to the file begin_ opened. EndOfData hands the finished
 * message and envelope to commit_ and answers 250 or 451. OverlongLine and skippingLine_ let the
 * caller drop the middle of a too-long line while the session still sees its end. ResetTransaction
 * clears the envelope after EHLO, RSET and each DATA, so one connection can send several messages.
 */
#include "services/mail/uSMTPSession.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>

namespace quorvel {
namespace {

constexpr const char* kServerName = "Quorvel SMTP Server";

// Each byte goes through unsigned char before toupper, so bytes above 0x7f cause no undefined
// behaviour; used for case-insensitive matching of verbs and ESMTP parameters.
std::string Upper(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::toupper(c); });
  return result;
}

// Case-insensitive match of a verb at the start of line; word must already be uppercase. The verb
// must end the line or be followed by a space or colon: "ehlo x" and "RCPT:" match, "EHLOX" does
// not.
bool StartsWithWord(std::string_view line, std::string_view word) {
  if (line.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(line[i])) != word[i]) return false;
  return line.size() == word.size() || line[word.size()] == ' ' || line[word.size()] == ':';
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Replies are appended rather than sent, so the answers to several pipelined commands build up in
// out.
void Reply(std::string& out, std::string_view text) {
  out.append(text);
  out.append("\r\n");
}

// The value of a "NAME=value" parameter among ESMTP parameters, or "".
std::string ParameterValue(std::string_view parameters, std::string_view name) {
  // The search runs on an uppercased copy of the same length while the value is cut from the
  // original, so "size=100" is found and the value keeps its case. The key counts only at the
  // start or after a space, so "XSIZE=5" does not match SIZE.
  std::string upper = Upper(parameters);
  std::string key = std::string(name) + "=";
  size_t at = 0;
  while ((at = upper.find(key, at)) != std::string::npos) {
    if (at == 0 || upper[at - 1] == ' ') {
      size_t end = parameters.find(' ', at);
      // Example: "BODY=8BITMIME SIZE=1200" finds the key at 14, no space after it, and returns
      // "1200".
      return std::string(parameters.substr(at + key.size(), end == std::string::npos ? end : end - at - key.size()));
    }
    // A match inside another word is stepped over and the search goes on.
    at += key.size();
  }
  return "";
}

}  // namespace

// Example: " <@a,@b:user@c> SIZE=100" yields address "user@c" and parameters "SIZE=100"; "<>"
// yields an empty address, which MAIL accepts and RCPT refuses.
bool ParsePathArgument(std::string_view argument, std::string& address, std::string& parameters) {
  argument = TrimSpaces(argument);
  if (argument.empty() || argument.front() != '<') return false;
  // The first ">" closes the path, so everything after it counts as parameters.
  size_t close = argument.find('>');
  if (close == std::string_view::npos) return false;
  std::string_view inside = argument.substr(1, close - 1);
  // A source route ("@a,@b:user@c") is accepted and ignored, as RFC 5321 asks.
  if (!inside.empty() && inside.front() == '@') {
    size_t colon = inside.find(':');
    if (colon == std::string_view::npos) return false;
    inside.remove_prefix(colon + 1);
  }
  for (unsigned char c : inside)
    if (c < 0x21 || c == 0x7f) return false;  // no spaces, no control characters (a line break above all)
  address.assign(inside);
  parameters.assign(TrimSpaces(argument.substr(close + 1)));
  return true;
}

TSMTPSession::TSMTPSession(std::string hostName, TSMTPLimits limits, BeginMessage begin, CommitMessage commit)
    : hostName_(std::move(hostName)), limits_(limits), begin_(std::move(begin)), commit_(std::move(commit)) {}

std::string TSMTPSession::Greeting() const { return "220 " + hostName_ + " ESMTP Welcome to the " + kServerName + "\r\n"; }

size_t TSMTPSession::MaxLineLength() const {
  // Message text may carry long lines, so the data state allows the larger limit; commands are
  // held to the shorter one.
  return state_ == State::Data ? TSMTPLimits::kMaxTextLine : TSMTPLimits::kMaxCommandLine;
}

// Called for each chunk of one overlong line until its end comes through Line. In the data state
// the bytes still count toward the size limit and the message is marked refused; in command state
// only the first chunk answers 500, and skippingLine_ silences the rest.
void TSMTPSession::OverlongLine(size_t bytes, std::string& out) {
  if (state_ == State::Data) {
    dataBytes_ += static_cast<int64_t>(bytes);
    lineTooLong_ = true;
  } else if (!skippingLine_) {
    Reply(out, "500 5.5.2 Line too long");
  }
  skippingLine_ = true;
}

void TSMTPSession::Line(std::string_view line, std::string& out) {
  if (skippingLine_) {
    // The end of a line already refused.
    skippingLine_ = false;
    // The +2 counts the CR LF the tail ended with, as DataLine does.
    if (state_ == State::Data) dataBytes_ += static_cast<int64_t>(line.size()) + 2;
    return;
  }
  if (state_ == State::Data) return DataLine(line, out);
  // A complete command line over the limit is refused without being parsed; the transaction stays
  // as it was.
  if (line.size() > TSMTPLimits::kMaxCommandLine) return Reply(out, "500 5.5.2 Line too long");
  Command(line, out);
}

void TSMTPSession::ResetTransaction() {
  hasSender_ = false;
  envelope_ = TEnvelope{};
  message_.reset();
  dataBytes_ = 0;
  tooLarge_ = false;
  lineTooLong_ = false;
}

void TSMTPSession::Command(std::string_view line, std::string& out) {
  // Every verb has four letters, so the argument is whatever follows the first four characters,
  // trimmed; MAIL and RCPT parse their own rest again.
  const std::string_view argument = line.size() > 4 ? TrimSpaces(line.substr(4)) : std::string_view{};
  if (StartsWithWord(line, "EHLO") || StartsWithWord(line, "HELO")) {
    if (argument.empty()) return Reply(out, "501 5.5.4 Syntax: " + Upper(line.substr(0, 4)) + " hostname");
    // A new greeting abandons any transaction in progress, as RSET does.
    ResetTransaction();
    greeted_ = true;
    // HELO gets a plain 250; only EHLO announces the extensions.
    if (StartsWithWord(line, "HELO")) return Reply(out, "250 " + hostName_);
    Reply(out, "250-" + hostName_ + " Hello " + std::string(argument));
    Reply(out, "250-PIPELINING");
    Reply(out, "250-8BITMIME");
    Reply(out, "250-SIZE " + std::to_string(limits_.MaxMessageSize));
    return Reply(out, "250 HELP");
  }
  if (StartsWithWord(line, "MAIL")) {
    if (!greeted_) return Reply(out, "503 5.5.1 Send HELO or EHLO first");
    if (hasSender_) return Reply(out, "503 5.5.1 Sender already given");
    std::string_view rest = TrimSpaces(line.substr(4));
    // rest.substr(0, 5) has at most five characters, so this holds only when rest begins with
    // "FROM:" in any letter case.
    if (!StartsWithWord(Upper(rest.substr(0, 5)), "FROM:")) return Reply(out, "501 5.5.4 Syntax: MAIL FROM:<address>");
    std::string address, parameters;
    if (!ParsePathArgument(rest.substr(5), address, parameters)) return Reply(out, "501 5.1.7 Bad sender address syntax");
    const std::string size = ParameterValue(parameters, "SIZE");
    if (!size.empty()) {
      char* end = nullptr;
      // Only an announced size above the limit refuses the sender here; DataLine counts the real
      // bytes, since a client may announce nothing or too little.
      long long announced = std::strtoll(size.c_str(), &end, 10);
      if (announced > limits_.MaxMessageSize)
        return Reply(out, "552 5.3.4 Message size exceeds fixed maximum message size");
    }
    envelope_.Sender = address;
    hasSender_ = true;
    return Reply(out, "250 2.1.0 Sender OK");
  }
  if (StartsWithWord(line, "RCPT")) {
    if (!hasSender_) return Reply(out, "503 5.5.1 Need MAIL before RCPT");
    std::string_view rest = TrimSpaces(line.substr(4));
    if (!StartsWithWord(Upper(rest.substr(0, 3)), "TO:")) return Reply(out, "501 5.5.4 Syntax: RCPT TO:<address>");
    std::string address, parameters;
    if (!ParsePathArgument(rest.substr(3), address, parameters) || address.empty())
      return Reply(out, "501 5.1.3 Bad recipient address syntax");
    // The address needs a character on each side of its last "@": "a@b" passes, "a@" and "@b" do
    // not.
    size_t at = address.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == address.size())
      return Reply(out, "501 5.1.3 Recipient address needs a domain");
    // A full envelope answers with a temporary 452 and keeps the recipients already accepted.
    if (static_cast<int32_t>(envelope_.Recipients.size()) >= limits_.MaxRecipients)
      return Reply(out, "452 4.5.3 Too many recipients");
    envelope_.Recipients.push_back(address);
    return Reply(out, "250 2.1.5 Recipient OK");
  }
  if (StartsWithWord(line, "DATA")) {
    if (!hasSender_) return Reply(out, "503 5.5.1 Need MAIL command");
    if (envelope_.Recipients.empty()) return Reply(out, "554 5.5.1 No valid recipients");
    // A begin_ that throws and one that returns null both end as 451 with the session still in
    // command state, so the client can try again.
    try {
      message_ = begin_();
    } catch (const std::exception&) {
      message_.reset();
    }
    if (!message_) return Reply(out, "451 4.3.0 The message cannot be stored now; try again later");
    state_ = State::Data;
    return Reply(out, "354 End data with <CR><LF>.<CR><LF>");
  }
  if (StartsWithWord(line, "RSET")) {
    ResetTransaction();
    return Reply(out, "250 2.0.0 OK");
  }
  if (StartsWithWord(line, "NOOP")) return Reply(out, "250 2.0.0 OK");
  if (StartsWithWord(line, "QUIT")) {
    // closing_ only marks the session for Closing(); nothing here closes the connection.
    closing_ = true;
    return Reply(out, "221 2.0.0 " + hostName_ + " closing connection");
  }
  if (StartsWithWord(line, "VRFY")) return Reply(out, "252 2.5.0 Cannot verify the user; will try delivery");
  if (StartsWithWord(line, "HELP")) return Reply(out, "214 2.0.0 Commands: HELO EHLO MAIL RCPT DATA RSET NOOP QUIT VRFY");
  Reply(out, "502 5.5.2 Command not recognised");
}

void TSMTPSession::DataLine(std::string_view line, std::string& out) {
  // A lone "." ends the data; a dot-stuffed line such as ".." is text and stored as it arrived.
  if (line == ".") return EndOfData(out);
  // The +2 counts the CR LF stripped from the line, so dataBytes_ matches the bytes received; with
  // the default limit of 26214400 bytes, text beyond that sets tooLarge_.
  dataBytes_ += static_cast<int64_t>(line.size()) + 2;
  if (dataBytes_ > limits_.MaxMessageSize) tooLarge_ = true;
  // Once refused, the text is still read up to the final "." but no longer stored, so the commands
  // that follow are read as commands again.
  if (tooLarge_ || lineTooLong_) return;
  // Stored as it travels (dot-stuffed, CR LF): it leaves again byte for byte.
  message_->Append(line);
  message_->Append("\r\n");
}

void TSMTPSession::EndOfData(std::string& out) {
  // Back to commands before any answer, whatever the outcome.
  state_ = State::Command;
  if (tooLarge_) {
    Reply(out, "552 5.3.4 Message size exceeds fixed maximum message size");
  } else if (lineTooLong_) {
    Reply(out, "500 5.5.2 Line too long in the message text");
  } else {
    // The terminating dot is stored too, completing the message as it travelled.
    message_->Append(".\r\n");
    // ReceivedAt holds seconds since the Unix epoch.
    envelope_.ReceivedAt =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    try {
      std::string note = commit_(*message_, envelope_);
      // Kept until TakeAcceptedNote collects it for the log.
      acceptedNote_ = note;
      Reply(out, "250 2.0.0 OK: queued as " + note);
    } catch (const std::exception&) {
      Reply(out, "451 4.3.0 The message could not be stored; try again later");
    }
  }
  // Every outcome clears the envelope and releases message_, so nothing of this transaction
  // carries over to the next MAIL.
  ResetTransaction();
}

}  // namespace quorvel
