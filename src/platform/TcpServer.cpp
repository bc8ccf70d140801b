#include "platform/TcpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/MachineInfo.h"
#include "platform/TcpServerEngine.h"

namespace quorvel::platform {
namespace {

// Descriptors the process keeps beside its connections (files being sent, pipes to programs,
// logs, lingering closes): at least this many, and a quarter of a large limit.
constexpr uint64_t kDescriptorReserve = 256;
constexpr uint64_t kReserveShare = 4;

// Raises the soft limit to the hard one and returns the limit in force.
uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // An unlimited limit still stops at what select-free code may index: the kernel's own maximum.
  return limit.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace

size_t ConnectionCapFor(uint64_t descriptorLimit) {
  const uint64_t reserve = std::max(kDescriptorReserve, descriptorLimit / kReserveShare);
  return descriptorLimit > reserve * 2 ? static_cast<size_t>(descriptorLimit - reserve)
                                       : static_cast<size_t>(std::max<uint64_t>(descriptorLimit / 2, 1));
}

size_t TcpServerSettings::DefaultEventLoops() {
  // Two loops on one allowed processor would only take turns on it.
  return UsableProcessorCount();
}

TcpServer::TcpServer() = default;

TcpServer::~TcpServer() {
  try {
    SetActive(false);
  } catch (...) {
    // Destruction from a handler thread is a programming error already reported by SetActive.
  }
}

void TcpServer::SetBinding(std::string ip, int port) {
  bindingIP_ = std::move(ip);
  bindingPort_ = port;
}

UniqueFd TcpServer::OpenListener(const SocketAddress& address, int backlog) {
  UniqueFd socket(::socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.Valid()) throw NetError::FromErrno(errno, "socket");
  const int on = 1;
  // Lets a restarted server bind while connections of the previous run sit in TIME_WAIT; on
  // Linux it never lets two listeners share a port.
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // An IPv6 binding means that address only, not the IPv4 addresses mapped into it.
  if (address.Family() == AF_INET6) ::setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  // Answers leave as soon as they are written. Accepted sockets inherit the option, which saves
  // a call for every connection.
  ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  const auto fail = [&address](int error) {
    return NetError(NetErrorKind::SocketError,
                    "Cannot listen on " + address.ToString() + ": " + std::generic_category().message(error) + ".",
                    error);
  };
  if (::bind(socket.Get(), address.Get(), address.Length()) != 0) throw fail(errno);
  if (::listen(socket.Get(), backlog) != 0) throw fail(errno);
  return socket;
}

void TcpServer::SetActive(bool active) {
  if (active == active_.load()) return;
  if (!active) {
    if (engine_ && engine_->IsWorkerThread())
      throw std::logic_error("A TcpServer cannot be deactivated from one of its connection threads.");
    engine_.reset();
    listeningPort_ = 0;
    active_ = false;
    return;
  }
  if (!OnExecute) throw std::logic_error("TcpServer activated without an OnExecute handler.");
  const std::optional<SocketAddress> address = SocketAddress::Parse(bindingIP_, bindingPort_);
  if (!address)
    throw NetError(NetErrorKind::Other,
                   "Invalid binding " + bindingIP_ + ":" + std::to_string(bindingPort_) + ".");
  UniqueFd listener = OpenListener(*address, Settings.ListenBacklog);
  const int port = SocketAddress::LocalOf(listener.Get()).Port();
  const uint64_t descriptors = RaiseDescriptorLimit();
  TcpServerSettings settings = Settings;
  if (settings.MaxConnections == TcpServerSettings::kMaxConnectionsFromDescriptorLimit)
    settings.MaxConnections = ConnectionCapFor(descriptors);
  auto engine = std::make_unique<TcpServerEngine>(
      settings,
      TcpServerEngine::Events{OnExecute, OnInput, OnRequestTimeout, OnConnect, OnDisconnect, OnException,
                              MakeTransport, OnHousekeeping},
      std::move(listener));
  maxConnections_ = settings.MaxConnections;
  engine->Start();
  engine_ = std::move(engine);
  listeningPort_ = port;
  active_ = true;
}

size_t TcpServer::ConnectionCount() const { return engine_ ? engine_->ConnectionCount() : 0; }

size_t TcpServer::MaxConnections() const { return engine_ ? maxConnections_ : 0; }

size_t TcpServer::WorkerCount() const { return engine_ ? engine_->WorkerCount() : 0; }

}  // namespace quorvel::platform
