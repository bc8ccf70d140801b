/*
 * Lets running copies of the program exchange one-line messages through per-process Unix sockets
 * in one shared folder. Listen binds <folder>/<pid>.sock and registers it with the GLib main loop.
 * The loop's callback runs ServeOne for each connection, which accepts it, checks the peer's user,
 * reads a line, splits it at the first space, calls the handler and answers "OK\n". Broadcast
 * connects in turn to every other .sock in the folder, sends the line and counts the copies that
 * answer.
 */
#include "platform/InstanceChannel.h"

#include <dirent.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace quorvel::platform {
namespace {

// Longest line ReadLine takes; a line that reaches this length without a newline is refused.
constexpr size_t kMaxMessageBytes = 1024;
constexpr std::string_view kSocketSuffix = ".sock";

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path this long is refused rather than cut
  // short.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool PeerIsSameUser(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // If the peer's credentials cannot be read, the peer counts as another user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::geteuid();
}

// Reads one line, waiting at most timeout for it.
bool ReadLine(int fd, std::string& line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char c;
  while (line.size() < kMaxMessageBytes) {
    // The deadline covers the whole line, not each byte: each poll waits only for the time left,
    // so a slow sender still runs out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return false;
    // One byte at a time, so nothing past the newline is taken from the socket.
    ssize_t got = ::recv(fd, &c, 1, 0);
    if (got <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
  return false;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a partial send
    // loops with the rest.
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

gboolean OnIncoming(gint, GIOCondition, gpointer data) {
  static_cast<InstanceChannel*>(data)->ServeOne();
  return G_SOURCE_CONTINUE;
}

}  // namespace

InstanceChannel::InstanceChannel(std::string folder) : folder_(std::move(folder)) {}

InstanceChannel::~InstanceChannel() {
  // Removed first, so the loop cannot call ServeOne on this object again.
  if (watchId_ != 0) g_source_remove(watchId_);
  if (listener_.Valid()) ::unlink(socketPath_.c_str());
}

bool InstanceChannel::Listen(Handler handler) {
  handler_ = std::move(handler);
  ::mkdir(folder_.c_str(), 0700);
  struct stat info{};
  // lstat does not follow links, so the folder must itself be a directory owned by this user,
  // whether mkdir made it or it already existed.
  if (::lstat(folder_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  // Example: pid 4211 gives <folder>/4211.sock, the same name Broadcast builds to skip itself.
  socketPath_ = folder_ + "/" + std::to_string(::getpid()) + std::string(kSocketSuffix);
  ::unlink(socketPath_.c_str());
  sockaddr_un address;
  if (!MakeAddress(socketPath_, address)) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return false;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  ::chmod(socketPath_.c_str(), 0600);
  if (::listen(fd.Get(), 16) != 0) {
    ::unlink(socketPath_.c_str());
    return false;
  }
  listener_ = std::move(fd);
  // The watch holds this as its data; the destructor removes the watch before the object goes.
  watchId_ = g_unix_fd_add(listener_.Get(), G_IO_IN, OnIncoming, this);
  return true;
}

void InstanceChannel::ServeOne() {
  UniqueFd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!client.Valid()) return;
  if (!PeerIsSameUser(client.Get())) return;
  std::string line;
  if (!ReadLine(client.Get(), line, kBroadcastAnswerTimeout)) return;
  // Example: "Open a b" gives message "Open" and argument "a b"; with no space the argument is
  // empty.
  size_t blank = line.find(' ');
  std::string message = line.substr(0, blank);
  std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
  if (handler_) {
    try {
      handler_(message, argument);
    } catch (...) {
      // A message handler's failure must not end the running copy.
    }
  }
  // Answered even when the handler threw or none is set, so the sender counts this copy.
  SendAll(client.Get(), "OK\n");
}

int InstanceChannel::Broadcast(const std::string& message, const std::string& argument) const {
  std::vector<std::string> sockets;
  if (DIR* dir = ::opendir(folder_.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name(entry->d_name);
      if (name.size() > kSocketSuffix.size() && name.ends_with(kSocketSuffix)) sockets.push_back(folder_ + "/" + std::string(name));
    }
    ::closedir(dir);
  }
  std::string line = message + (argument.empty() ? "" : " " + argument);
  // The receiver ends the line at the first newline, so embedded line breaks become spaces.
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line.push_back('\n');
  int answered = 0;
  // This copy's own socket, whichever channel object of the process created it.
  std::string ownSocket = folder_ + "/" + std::to_string(::getpid()) + std::string(kSocketSuffix);
  for (const auto& path : sockets) {
    if (path == ownSocket) continue;
    sockaddr_un address;
    if (!MakeAddress(path, address)) continue;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) continue;
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (errno == ECONNREFUSED || errno == ENOENT) ::unlink(path.c_str());  // its copy has ended
      continue;
    }
    if (!PeerIsSameUser(fd.Get())) continue;
    std::string answer;
    // Peers are asked one after another, each within kBroadcastAnswerTimeout; any answer line
    // counts, whatever its text.
    if (SendAll(fd.Get(), line) && ReadLine(fd.Get(), answer, kBroadcastAnswerTimeout)) ++answered;
  }
  return answered;
}

}  // namespace quorvel::platform
