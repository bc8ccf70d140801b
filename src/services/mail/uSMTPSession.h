#pragma once
// The server side of one SMTP conversation as a state machine over lines: the connection handler
// feeds it the lines that arrived and sends what it answers, so a client that pauses holds no
// thread. Offers PIPELINING, 8BITMIME and SIZE; enforces the message size, the number of
// recipients and the line length; keeps the whole envelope (sender and every RCPT TO) for the
// store. A message counts as accepted only once the store has it (250); a store that fails is
// answered 451.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/mail/uMailStore.h"

namespace quorvel {

struct TSMTPLimits {
  static constexpr size_t kMaxCommandLine = 2048;  // RFC 5321 asks for at least 512
  static constexpr size_t kMaxTextLine = 65536;    // long lines of careless mailers still pass
  int64_t MaxMessageSize = 25LL * 1024 * 1024;
  int32_t MaxRecipients = 100;
};

class TSMTPSession {
 public:
  // Starts a message file; throws on failure (the client is told 451 at DATA).
  using BeginMessage = std::function<std::unique_ptr<TIncomingMessage>()>;
  // Commits a whole message; returns a text for the log, throws when it could not be kept.
  using CommitMessage = std::function<std::string(TIncomingMessage&, const TEnvelope&)>;

  TSMTPSession(std::string hostName, TSMTPLimits limits, BeginMessage begin, CommitMessage commit);

  // The 220 line a new client gets.
  std::string Greeting() const;
  // One received line without its line end; replies are appended to out (CR LF each).
  void Line(std::string_view line, std::string& out);
  // Bytes of a line longer than MaxLineLength() that has no end yet: they are dropped, and the
  // line (command or message text) is refused.
  void OverlongLine(size_t bytes, std::string& out);
  size_t MaxLineLength() const;
  bool InData() const { return state_ == State::Data; }
  bool Closing() const { return closing_; }
  // What the log shows of the last message accepted, since the last call.
  std::string TakeAcceptedNote() { return std::exchange(acceptedNote_, {}); }

 private:
  enum class State { Command, Data };
  void Command(std::string_view line, std::string& out);
  void DataLine(std::string_view line, std::string& out);
  void EndOfData(std::string& out);
  void ResetTransaction();

  std::string hostName_;
  TSMTPLimits limits_;
  BeginMessage begin_;
  CommitMessage commit_;
  State state_ = State::Command;
  bool greeted_ = false;
  bool closing_ = false;
  bool hasSender_ = false;
  TEnvelope envelope_;
  std::unique_ptr<TIncomingMessage> message_;
  int64_t dataBytes_ = 0;
  bool tooLarge_ = false;
  bool lineTooLong_ = false;
  // The rest of an over-long line is still to come.
  bool skippingLine_ = false;
  std::string acceptedNote_;
};

// The address inside "<...>" of a MAIL FROM or RCPT TO argument and what follows it (parameters);
// false when the syntax is wrong.
bool ParsePathArgument(std::string_view argument, std::string& address, std::string& parameters);

}  // namespace quorvel
