#pragma once
// A plain blocking TCP client for tests of the network layer, and a helper that waits for
// conditions set by server threads. Every wait is bounded so a fault fails a test instead of
// hanging it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/SocketAddress.h"
#include "platform/UniqueFd.h"

namespace quorvel::platform::testing {

// Longest a test waits for anything that should happen at once.
inline constexpr std::chrono::milliseconds kTestPatience{5000};

class LoopbackClient {
 public:
  explicit LoopbackClient(int port, const std::string& ip = "127.0.0.1") {
    const auto address = SocketAddress::Parse(ip, port);
    if (!address) throw std::runtime_error("bad test address");
    socket_.Reset(::socket(address->Family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(socket_.Get(), address->Get(), address->Length()) != 0)
      throw std::runtime_error("connect failed: " + std::to_string(errno));
    SetReceiveTimeout(kTestPatience);
  }

  int Fd() const { return socket_.Get(); }

  void SetReceiveTimeout(std::chrono::milliseconds timeout) {
    timeval value{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t sent = ::send(socket_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) throw std::runtime_error("send failed: " + std::to_string(errno));
      data.remove_prefix(static_cast<size_t>(sent));
    }
  }

  // One line without its CR LF; "<closed>" when the server closed first, "<error>" on a
  // reset or when nothing came within the patience.
  std::string ReadLine() {
    std::string line;
    char c = 0;
    for (;;) {
      const ssize_t got = ::recv(socket_.Get(), &c, 1, 0);
      if (got == 0) return line.empty() ? "<closed>" : line;
      if (got < 0) return "<error>";
      if (c == '\n') break;
      line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  std::string ReadExactly(size_t count) {
    std::string data(count, '\0');
    size_t have = 0;
    while (have < count) {
      const ssize_t got = ::recv(socket_.Get(), data.data() + have, count - have, 0);
      if (got <= 0) break;
      have += static_cast<size_t>(got);
    }
    data.resize(have);
    return data;
  }

  std::string ReadUntilClose() {
    std::string data;
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::recv(socket_.Get(), buffer, sizeof(buffer), 0);
      if (got <= 0) return data;
      data.append(buffer, static_cast<size_t>(got));
    }
  }

  // True when the server ended the connection (orderly or by reset) within the patience.
  bool WaitClosed() {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(socket_.Get(), buffer, sizeof(buffer), 0);
      if (got == 0) return true;
      if (got < 0) return errno == ECONNRESET;
    }
  }

  // True when bytes (or an end) can be read right now.
  bool HasInput() {
    pollfd watch{socket_.Get(), POLLIN, 0};
    return ::poll(&watch, 1, 0) > 0;
  }

  // Closes with a reset instead of an orderly end.
  void Abort() {
    linger hard{1, 0};
    ::setsockopt(socket_.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    socket_.Reset();
  }

  void Close() { socket_.Reset(); }

 private:
  UniqueFd socket_;
};

// A condition shared with server threads: Update changes state under the lock, WaitUntil blocks
// until a predicate on it holds.
template <typename State>
class Watched {
 public:
  void Update(const std::function<void(State&)>& change) {
    {
      std::lock_guard lock(mutex_);
      change(state_);
    }
    changed_.notify_all();
  }
  bool WaitUntil(const std::function<bool(const State&)>& predicate,
                 std::chrono::milliseconds patience = kTestPatience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return predicate(state_); });
  }
  State Get() {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_{};
};

}  // namespace quorvel::platform::testing
