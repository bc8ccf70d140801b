#pragma once
// Messages between running copies of the program, in place of broadcast window messages. Every
// running copy listens on its own Unix socket in a private folder (mode 0700); a broadcast
// connects to each socket in turn, checks that the peer is the same user, delivers one line and
// waits for its answer, and removes sockets that nobody listens on any more.
#include <chrono>
#include <functional>
#include <string>

#include "platform/UniqueFd.h"

namespace quorvel::platform {

inline constexpr const char* kOpenHomePageMessage = "OpenHomePageMessage";
inline constexpr const char* kQuitMessage = "QuitQuorvelMessage";
inline constexpr std::chrono::milliseconds kBroadcastAnswerTimeout{3000};

class InstanceChannel {
 public:
  // (message name, argument) on the main thread.
  using Handler = std::function<void(const std::string& message, const std::string& argument)>;

  explicit InstanceChannel(std::string folder);
  ~InstanceChannel();
  InstanceChannel(const InstanceChannel&) = delete;
  InstanceChannel& operator=(const InstanceChannel&) = delete;

  // Starts listening; messages arrive through the main event loop. False when the socket cannot be made.
  bool Listen(Handler handler);
  // Sends message to every other live copy; returns how many answered.
  int Broadcast(const std::string& message, const std::string& argument) const;

  // Handles one accepted client; public for the loop callback.
  void ServeOne();

 private:
  std::string folder_;
  std::string socketPath_;
  UniqueFd listener_;
  unsigned int watchId_ = 0;
  Handler handler_;
};

}  // namespace quorvel::platform
