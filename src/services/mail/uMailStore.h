#pragma once
// The mail store: one folder in which every accepted message waits until it is delivered.
//   smtp_<id>.tmp   the message as it travels in the DATA phase (dot-stuffed, CR LF, ending in a
//                   line holding a single "."), so it can be sent again byte for byte;
//   smtp_<id>.env   its envelope: the sender and every recipient the client named (Bcc included),
//                   and its delivery state. The envelope, never the headers, says where it goes;
//   incoming/       messages still arriving (nothing there survives a restart);
//   dead/           messages that could not be delivered, with the reason beside them.
// A message is committed in order (message data synced, envelope written under its final name,
// then the message renamed into place), so a .tmp in the folder always has its .env. Every file is
// written by one thread at a time; the store itself keeps no state and needs no lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/UniqueFd.h"

namespace quorvel {

struct TEnvelope {
  std::string Sender;  // "" for the null sender of a bounce
  std::vector<std::string> Recipients;
  int64_t ReceivedAt = 0;  // seconds since the epoch
  int32_t Attempts = 0;
  int64_t NextAttemptAt = 0;  // seconds since the epoch; 0: when the send policy says
  std::string LastError;
};

// Text form of an envelope (one "key value" line each) and back; nullopt for a damaged file.
std::string FormatEnvelope(const TEnvelope& envelope);
std::optional<TEnvelope> ParseEnvelope(const std::string& text);

// A message being received: its bytes go straight to a file in incoming/.
class TIncomingMessage {
 public:
  TIncomingMessage(std::string path, platform::UniqueFd file);
  ~TIncomingMessage();  // removes the file unless it was committed
  TIncomingMessage(const TIncomingMessage&) = delete;
  TIncomingMessage& operator=(const TIncomingMessage&) = delete;

  // Collects bytes; a failed write is remembered and makes the commit fail.
  void Append(std::string_view bytes);
  bool Failed() const { return failed_; }
  uint64_t Size() const { return size_; }
  const std::string& Path() const { return path_; }

 private:
  friend class TMailStore;
  // Writes what is collected and syncs it; false on failure.
  bool Finish();

  std::string path_;
  platform::UniqueFd file_;
  std::string buffer_;
  uint64_t size_ = 0;
  bool failed_ = false;
  bool committed_ = false;
};

class TMailStore {
 public:
  // folder must exist; incoming/ and dead/ are made as needed.
  explicit TMailStore(std::string folder);
  const std::string& Folder() const { return folder_; }

  // Throws std::system_error when no file can be made.
  std::unique_ptr<TIncomingMessage> BeginMessage() const;
  // The id under which the message waits; throws std::system_error (the client is told 451).
  std::string Commit(TIncomingMessage& message, const TEnvelope& envelope) const;

  // Ids of the messages waiting (each with its envelope), oldest name first.
  std::vector<std::string> WaitingIds() const;
  std::optional<TEnvelope> ReadEnvelope(const std::string& id) const;
  // Atomic replacement; throws std::system_error.
  void WriteEnvelope(const std::string& id, const TEnvelope& envelope) const;
  std::string MessagePath(const std::string& id) const;
  std::string EnvelopePath(const std::string& id) const;
  bool MessageExists(const std::string& id) const;
  void Remove(const std::string& id) const;
  // Copies the message to dead/ with reason beside it; returns the copy's path ("" on failure).
  std::string KeepDeadLetter(const std::string& id, const std::string& reason) const;
  // Messages whose arrival was cut off by a crash; returns how many were removed.
  int ClearIncoming() const;
  // Stored message files without an envelope (left by another program): moved to dead/.
  std::vector<std::string> SetAsideMessagesWithoutEnvelope() const;

 private:
  std::string folder_;
};

}  // namespace quorvel
