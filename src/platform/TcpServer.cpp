#include "platform/TcpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Connections taken from the listener per event before other work gets a turn.
constexpr int kAcceptBatch = 64;
// At most this many closed sockets linger at once; beyond it they close at once.
constexpr size_t kMaxLingering = 4096;
// A lingering close reads and throws away at most this much per event, so a peer that keeps
// sending cannot hold a worker.
constexpr size_t kDrainChunk = 4096;
constexpr size_t kMaxDrainPerStep = 64 * 1024;
// Every worker busy for this long means handlers are blocked (not merely busy), and the pool grows.
// Short requests never keep all workers busy this long, so CPU-bound load does not inflate it.
constexpr std::chrono::milliseconds kPoolGrowthDelay{5};
// Housekeeping runs at a quarter of the shortest time-out, within these bounds.
constexpr std::chrono::milliseconds kMinHousekeepingTick{10};
constexpr std::chrono::milliseconds kMaxHousekeepingTick{500};
// Descriptors the process needs beside the connections (files, pipes, logs).
constexpr rlim_t kDescriptorReserve = 256;

// ThreadSanitizer sees the hand-over of an entry through the epoll set (arming in one thread, the
// event in another) only for EPOLL_CTL_ADD, so under it a re-arm is done as delete + add. The
// kernel orders both forms the same way.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRearmByAdd = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kRearmByAdd = true;
#else
constexpr bool kRearmByAdd = false;
#endif
#else
constexpr bool kRearmByAdd = false;
#endif

bool IsQuietError(const NetError& error) {
  if (error.kind == NetErrorKind::ClosedGracefully) return true;
  return error.kind == NetErrorKind::SocketError && (error.code == ECONNRESET || error.code == EPIPE);
}

// Reads and discards what has arrived. True when the peer may still send (nothing says it ended).
bool DrainInput(int fd, bool* sawData) {
  char scratch[kDrainChunk];
  for (size_t drained = 0; drained < kMaxDrainPerStep;) {
    const ssize_t got = ::recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
    if (got > 0) {
      if (sawData != nullptr) *sawData = true;
      drained += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

void RaiseDescriptorLimit(size_t connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Open connections, as many closed ones lingering, and the rest of the program.
  const rlim_t wanted = static_cast<rlim_t>(connections) * 2 + kDescriptorReserve;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = (limit.rlim_max == RLIM_INFINITY) ? wanted : std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::chrono::milliseconds HousekeepingTick(const TcpServerSettings& settings) {
  const auto shortest = std::min({settings.ReadTimeout, settings.IdleTimeout, settings.LingerTimeout});
  return std::clamp(shortest / 4, kMinHousekeepingTick, kMaxHousekeepingTick);
}

}  // namespace

size_t TcpServerSettings::DefaultMinWorkers() {
  return std::max<size_t>(2, std::thread::hardware_concurrency());
}

class TcpServer::Engine {
 public:
  struct Events {
    ExecuteHandler onExecute;
    ConnectionEvent onConnect;
    ConnectionEvent onDisconnect;
    ExceptionEvent onException;
    TransportFactory makeTransport;
  };

  Engine(const TcpServerSettings& settings, Events events, UniqueFd listener);
  ~Engine() { Stop(); }

  void Start();
  void Stop();
  size_t ConnectionCount() {
    std::lock_guard lock(mutex_);
    return openCount_;
  }
  size_t WorkerCount() {
    std::lock_guard lock(mutex_);
    return workers_.size();
  }
  bool IsWorkerThread();

 private:
  // Parked: armed in the epoll set, owned by nobody. Active: a worker runs its handler.
  // Lingering: closed by us, armed to drain the peer's last bytes. Draining: a worker drains it.
  enum class Phase { Parked, Active, Lingering, Draining };
  struct Entry {
    std::unique_ptr<TcpConnection> connection;  // null for a refused socket
    UniqueFd refusedSocket;
    Phase phase = Phase::Parked;
    Clock::time_point deadline;
    // Set by the housekeeper, which shuts the socket down so the entry's next event closes it.
    bool expired = false;
    bool firstCallDone = false;
    std::list<Entry>::iterator self;
    int Handle() const { return connection ? connection->Handle() : refusedSocket.Get(); }
  };

  void WorkerMain();
  void HousekeeperMain();
  void SpawnWorkerLocked();
  // A worker idle for IdleWorkerLifetime leaves when the pool is above MinWorkers.
  bool RetireLocked();
  void NoteWorkerFreedLocked();
  void AcceptBatch();
  void Admit(UniqueFd socket);
  void RefuseLocked(UniqueFd socket);
  void Dispatch(Entry* entry);
  void Serve(Entry* entry, bool expired);
  HandlerResult RunHandler(TcpConnection& connection);
  void Park(Entry* entry, Clock::time_point deadline, IoStatus want);
  void Close(Entry* entry);
  void Drain(Entry* entry);
  Entry* NewEntryLocked();
  // Takes the entry out of the table (lock held); it is destroyed when the returned list goes.
  std::list<Entry> TakeLocked(Entry* entry);
  // fd is read under the lock by the caller: once armed, another worker may own the entry.
  bool Arm(Entry* entry, int fd, uint32_t events, int operation);
  void RearmListenerLocked();
  void Report(TcpConnection* connection, const std::string& message);
  void NotifyDisconnect(TcpConnection& connection);

  const TcpServerSettings settings_;
  const Events events_;
  UniqueFd listener_;
  UniqueFd epoll_;
  UniqueFd wake_;
  // Their addresses tag the listener's and the wake-up descriptor's events.
  char listenerTag_ = 0;
  char wakeTag_ = 0;

  // Guards everything below. An entry is destroyed only by the worker that owns it (or by Stop
  // after every worker is gone), so an armed entry's address in the epoll set stays valid.
  std::mutex mutex_;
  std::list<Entry> entries_;
  size_t openCount_ = 0;
  size_t lingeringCount_ = 0;
  std::vector<std::thread> workers_;
  std::set<std::thread::id> workerIds_;
  // Workers that retired after IdleWorkerLifetime, joined by the housekeeper.
  std::vector<std::thread> retired_;
  size_t busyWorkers_ = 0;
  // When every worker became busy (unset while one is free), and whether the housekeeper watches it.
  std::optional<Clock::time_point> allBusySince_;
  bool growthWatched_ = false;
  bool listenerPaused_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  std::atomic<bool> stopRequested_{false};
  std::thread housekeeper_;
  std::condition_variable housekeeperWake_;
};

TcpServer::Engine::Engine(const TcpServerSettings& settings, Events events, UniqueFd listener)
    : settings_(settings), events_(std::move(events)), listener_(std::move(listener)) {
  epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.Valid()) throw NetError::FromErrno(errno, "epoll_create1");
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.Valid()) throw NetError::FromErrno(errno, "eventfd");
  // Level-triggered and never read: once signalled it wakes every worker that waits.
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.ptr = &wakeTag_;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &wakeEvent) != 0)
    throw NetError::FromErrno(errno, "epoll_ctl");
  epoll_event listenEvent{};
  listenEvent.events = EPOLLIN | EPOLLONESHOT;
  listenEvent.data.ptr = &listenerTag_;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, listener_.Get(), &listenEvent) != 0)
    throw NetError::FromErrno(errno, "epoll_ctl");
}

void TcpServer::Engine::Start() {
  std::string failure;
  {
    std::lock_guard lock(mutex_);
    try {
      const size_t initial = std::clamp<size_t>(settings_.MinWorkers, 1, std::max<size_t>(settings_.MaxWorkers, 1));
      for (size_t i = 0; i < initial; ++i) SpawnWorkerLocked();
      housekeeper_ = std::thread([this] { HousekeeperMain(); });
    } catch (const std::system_error& error) {
      failure = error.what();
    }
  }
  if (failure.empty()) return;
  Stop();
  throw NetError(NetErrorKind::Other, "Cannot start the server threads: " + failure);
}

void TcpServer::Engine::SpawnWorkerLocked() {
  std::thread worker([this] { WorkerMain(); });
  workerIds_.insert(worker.get_id());
  workers_.push_back(std::move(worker));
}

bool TcpServer::Engine::IsWorkerThread() {
  std::lock_guard lock(mutex_);
  return workerIds_.count(std::this_thread::get_id()) != 0;
}

void TcpServer::Engine::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopping_ = true;
    stopRequested_ = true;
    // Wakes handlers blocked on their sockets; new dispatches see stopping_ and back off.
    for (Entry& entry : entries_)
      if (entry.phase == Phase::Active && entry.connection) entry.connection->Interrupt();
  }
  // Makes a worker inside accept4 fail at once; the descriptor closes after the joins.
  ::shutdown(listener_.Get(), SHUT_RDWR);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_.Get(), &one, sizeof(one));
  housekeeperWake_.notify_all();
  if (housekeeper_.joinable()) housekeeper_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
  {
    std::lock_guard lock(mutex_);
    workers.swap(retired_);
  }
  for (std::thread& worker : workers)
    if (worker.joinable()) worker.join();

  // Every thread is gone: what is left waits in the set or lingers.
  std::list<Entry> remaining;
  {
    std::lock_guard lock(mutex_);
    remaining.swap(entries_);
    openCount_ = 0;
    lingeringCount_ = 0;
    workerIds_.clear();
    stopped_ = true;
  }
  for (Entry& entry : remaining)
    if (entry.phase == Phase::Parked && entry.connection) NotifyDisconnect(*entry.connection);
  remaining.clear();
  listener_.Reset();
}

void TcpServer::Engine::Report(TcpConnection* connection, const std::string& message) {
  if (!events_.onException) return;
  try {
    events_.onException(connection, message);
  } catch (...) {
    // A failing log hook must not take the server down.
  }
}

void TcpServer::Engine::NotifyDisconnect(TcpConnection& connection) {
  if (!events_.onDisconnect) return;
  try {
    events_.onDisconnect(connection);
  } catch (const std::exception& error) {
    Report(&connection, error.what());
  }
}

void TcpServer::Engine::WorkerMain() {
  pthread_setname_np(pthread_self(), "quorvel-net");
  const int idleMs = static_cast<int>(std::max<int64_t>(settings_.IdleWorkerLifetime.count(), 1));
  epoll_event event{};
  while (!stopRequested_.load()) {
    const int ready = ::epoll_wait(epoll_.Get(), &event, 1, idleMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Report(nullptr, NetError::FromErrno(errno, "epoll_wait").what());
      return;
    }
    if (ready == 0) {
      std::lock_guard lock(mutex_);
      if (RetireLocked()) return;
      continue;
    }
    if (event.data.ptr == &wakeTag_) return;
    if (event.data.ptr == &listenerTag_) {
      AcceptBatch();
      continue;
    }
    Dispatch(static_cast<Entry*>(event.data.ptr));
  }
}

bool TcpServer::Engine::RetireLocked() {
  if (stopping_ || workers_.size() <= std::max<size_t>(settings_.MinWorkers, 1)) return false;
  const auto self = std::find_if(workers_.begin(), workers_.end(),
                                 [](const std::thread& worker) { return worker.get_id() == std::this_thread::get_id(); });
  if (self == workers_.end()) return false;
  retired_.push_back(std::move(*self));
  workers_.erase(self);
  workerIds_.erase(std::this_thread::get_id());
  return true;
}

void TcpServer::Engine::NoteWorkerFreedLocked() {
  --busyWorkers_;
  allBusySince_.reset();
}

void TcpServer::Engine::RearmListenerLocked() {
  epoll_event listenEvent{};
  listenEvent.events = EPOLLIN | EPOLLONESHOT;
  listenEvent.data.ptr = &listenerTag_;
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, listener_.Get(), &listenEvent);
}

void TcpServer::Engine::AcceptBatch() {
  std::vector<UniqueFd> accepted;
  bool outOfResources = false;
  for (int i = 0; i < kAcceptBatch; ++i) {
    const int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      accepted.emplace_back(fd);
      continue;
    }
    const int error = errno;
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) break;
    if (stopRequested_.load()) break;
    Report(nullptr, NetError::FromErrno(error, "accept").what());
    // Out of descriptors or memory: wait for the next housekeeping tick instead of spinning.
    outOfResources = true;
    break;
  }
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      if (outOfResources)
        listenerPaused_ = true;
      else
        RearmListenerLocked();
    }
  }
  for (UniqueFd& socket : accepted) Admit(std::move(socket));
}

TcpServer::Engine::Entry* TcpServer::Engine::NewEntryLocked() {
  entries_.emplace_back();
  Entry* entry = &entries_.back();
  entry->self = std::prev(entries_.end());
  return entry;
}

std::list<TcpServer::Engine::Entry> TcpServer::Engine::TakeLocked(Entry* entry) {
  std::list<Entry> taken;
  taken.splice(taken.end(), entries_, entry->self);
  return taken;
}

bool TcpServer::Engine::Arm(Entry* entry, int fd, uint32_t events, int operation) {
  if (kRearmByAdd && operation == EPOLL_CTL_MOD) {
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
    operation = EPOLL_CTL_ADD;
  }
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.ptr = entry;
  return ::epoll_ctl(epoll_.Get(), operation, fd, &event) == 0;
}

void TcpServer::Engine::Admit(UniqueFd socket) {
  const int noDelay = 1;
  ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (openCount_ >= settings_.MaxConnections) {
      RefuseLocked(std::move(socket));
      return;
    }
    ++openCount_;
  }
  std::unique_ptr<TcpConnection> connection;
  try {
    std::unique_ptr<NetTransport> transport =
        events_.makeTransport ? events_.makeTransport(std::move(socket)) : MakePlainTransport(std::move(socket));
    connection = std::make_unique<TcpConnection>(std::move(transport));
  } catch (const std::exception& error) {
    Report(nullptr, error.what());
    std::lock_guard lock(mutex_);
    --openCount_;
    return;
  }
  connection->SetReadTimeout(settings_.ReadTimeout);
  connection->SetWriteTimeout(settings_.WriteTimeout);
  if (events_.onConnect) {
    try {
      events_.onConnect(*connection);
    } catch (const std::exception& error) {
      Report(connection.get(), error.what());
    }
  }
  Entry* entry = nullptr;
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      --openCount_;
      return;
    }
    entry = NewEntryLocked();
    entry->connection = std::move(connection);
    entry->phase = Phase::Parked;
    entry->deadline = Clock::now() + settings_.ReadTimeout;
    fd = entry->Handle();
  }
  // A server-first protocol is called as soon as the socket is writable, which a new one is.
  const uint32_t events = settings_.CallHandlerOnAccept ? EPOLLOUT : (EPOLLIN | EPOLLRDHUP);
  if (Arm(entry, fd, events, EPOLL_CTL_ADD)) return;
  std::lock_guard lock(mutex_);
  --openCount_;
  TakeLocked(entry);
}

void TcpServer::Engine::RefuseLocked(UniqueFd socket) {
  if (!settings_.RefusalMessage.empty())
    ::send(socket.Get(), settings_.RefusalMessage.data(), settings_.RefusalMessage.size(),
           MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(socket.Get(), SHUT_WR);
  // The client's request may still be on its way; closing now would answer it with a reset that
  // can destroy the refusal before the client reads it.
  if (lingeringCount_ >= kMaxLingering) return;
  Entry* entry = NewEntryLocked();
  entry->refusedSocket = std::move(socket);
  entry->phase = Phase::Lingering;
  entry->deadline = Clock::now() + settings_.LingerTimeout;
  if (Arm(entry, entry->Handle(), EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD))
    ++lingeringCount_;
  else
    TakeLocked(entry);
}

void TcpServer::Engine::Dispatch(Entry* entry) {
  bool expired = false;
  bool wakeHousekeeper = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    expired = entry->expired;
    if (entry->phase == Phase::Lingering) {
      entry->phase = Phase::Draining;
    } else if (entry->phase == Phase::Parked) {
      entry->phase = Phase::Active;
      ++busyWorkers_;
      if (busyWorkers_ >= workers_.size() && !allBusySince_) {
        allBusySince_ = Clock::now();
        wakeHousekeeper = !growthWatched_ && workers_.size() < settings_.MaxWorkers;
        growthWatched_ = growthWatched_ || wakeHousekeeper;
      }
    } else {
      return;
    }
  }
  if (wakeHousekeeper) housekeeperWake_.notify_one();
  if (entry->phase == Phase::Draining)
    Drain(entry);
  else
    Serve(entry, expired);
}

HandlerResult TcpServer::Engine::RunHandler(TcpConnection& connection) {
  try {
    return events_.onExecute(connection);
  } catch (const NetError& error) {
    if (!IsQuietError(error)) Report(&connection, error.what());
  } catch (const std::exception& error) {
    Report(&connection, error.what());
  } catch (...) {
    Report(&connection, "Unknown error in the connection handler.");
  }
  return HandlerResult::Close;
}

void TcpServer::Engine::Serve(Entry* entry, bool expired) {
  TcpConnection& connection = *entry->connection;
  if (expired) {
    Close(entry);
    return;
  }
  const bool callWithoutInput = settings_.CallHandlerOnAccept && !entry->firstCallDone;
  entry->firstCallDone = true;
  if (!callWithoutInput) {
    IoStatus status = IoStatus::PeerClosed;
    try {
      status = connection.PollInput();
    } catch (const NetError& error) {
      if (!IsQuietError(error)) Report(&connection, error.what());
    }
    if (status == IoStatus::WantRead || status == IoStatus::WantWrite) {
      // Woken without input (or a TLS layer needs another round): wait on, same deadline.
      Park(entry, entry->deadline, status);
      return;
    }
    if (status == IoStatus::PeerClosed) {
      Close(entry);
      return;
    }
  }
  for (;;) {
    HandlerResult result = RunHandler(connection);
    if (connection.WriteBufferOpen()) {
      try {
        connection.CloseWriteBuffer();
      } catch (const NetError& error) {
        if (!IsQuietError(error)) Report(&connection, error.what());
        result = HandlerResult::Close;
      }
    }
    if (result == HandlerResult::KeepOpen && connection.IsOpen() && !stopRequested_.load()) {
      if (connection.HasBufferedInput()) continue;
      Park(entry, Clock::now() + settings_.IdleTimeout, IoStatus::WantRead);
      return;
    }
    Close(entry);
    return;
  }
}

void TcpServer::Engine::Park(Entry* entry, Clock::time_point deadline, IoStatus want) {
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    entry->phase = Phase::Parked;
    entry->deadline = deadline;
    NoteWorkerFreedLocked();
    fd = entry->Handle();
  }
  // From here the entry belongs to whichever worker receives its next event.
  const uint32_t events = (want == IoStatus::WantWrite ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP;
  if (Arm(entry, fd, events, EPOLL_CTL_MOD)) return;
  // Not armed, so still ours: close it.
  {
    std::lock_guard lock(mutex_);
    entry->phase = Phase::Active;
    ++busyWorkers_;
  }
  Close(entry);
}

void TcpServer::Engine::Close(Entry* entry) {
  TcpConnection& connection = *entry->connection;
  NotifyDisconnect(connection);
  const bool hadUnreadInput = connection.HasBufferedInput();
  connection.Disconnect();
  bool sawData = false;
  const bool peerMaySend = DrainInput(connection.Handle(), &sawData);
  // Only a peer that was still sending can reset our last response; the others close at once.
  bool linger = peerMaySend && (hadUnreadInput || sawData);
  std::list<Entry> closed;
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    --openCount_;
    NoteWorkerFreedLocked();
    linger = linger && !stopping_ && lingeringCount_ < kMaxLingering;
    if (linger) {
      entry->phase = Phase::Lingering;
      entry->deadline = Clock::now() + settings_.LingerTimeout;
      ++lingeringCount_;
      fd = entry->Handle();
    } else {
      closed = TakeLocked(entry);
    }
  }
  if (!linger || Arm(entry, fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD)) return;
  std::lock_guard lock(mutex_);
  --lingeringCount_;
  closed = TakeLocked(entry);
}

void TcpServer::Engine::Drain(Entry* entry) {
  bool peerMaySend = DrainInput(entry->Handle(), nullptr);
  std::list<Entry> closed;
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    peerMaySend = peerMaySend && !entry->expired && !stopping_;
    if (peerMaySend) {
      entry->phase = Phase::Lingering;
      fd = entry->Handle();
    } else {
      --lingeringCount_;
      closed = TakeLocked(entry);
    }
  }
  if (!peerMaySend || Arm(entry, fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD)) return;
  std::lock_guard lock(mutex_);
  --lingeringCount_;
  closed = TakeLocked(entry);
}

void TcpServer::Engine::HousekeeperMain() {
  pthread_setname_np(pthread_self(), "quorvel-netkeep");
  const std::chrono::milliseconds tick = HousekeepingTick(settings_);
  Clock::time_point nextSweep = Clock::now() + tick;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    housekeeperWake_.wait_until(lock, growthWatched_ ? Clock::now() + kPoolGrowthDelay : nextSweep,
                                [this] { return stopping_; });
    if (stopping_) break;
    const Clock::time_point now = Clock::now();
    // Every worker stuck in a handler since the last look: add one so new work is not starved.
    if (allBusySince_ && now - *allBusySince_ >= kPoolGrowthDelay && workers_.size() < settings_.MaxWorkers) {
      try {
        SpawnWorkerLocked();
        allBusySince_.reset();
      } catch (const std::system_error&) {
        // The pool stays as it is; work waits for a free worker.
      }
    }
    growthWatched_ = allBusySince_.has_value() && workers_.size() < settings_.MaxWorkers;
    if (!retired_.empty()) {
      std::vector<std::thread> finished;
      finished.swap(retired_);
      lock.unlock();
      for (std::thread& worker : finished) worker.join();
      lock.lock();
    }
    if (now < nextSweep) continue;
    nextSweep = now + tick;
    if (listenerPaused_) {
      listenerPaused_ = false;
      RearmListenerLocked();
    }
    // Waiting entries past their deadline are shut down, which wakes them through the epoll
    // set; the worker that takes the event closes them. Nothing is destroyed here, so an
    // armed entry's address never dangles.
    for (Entry& entry : entries_) {
      if (entry.expired || entry.deadline > now) continue;
      if (entry.phase != Phase::Parked && entry.phase != Phase::Lingering) continue;
      entry.expired = true;
      ::shutdown(entry.Handle(), SHUT_RDWR);
    }
  }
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
  RaiseDescriptorLimit(Settings.MaxConnections);
  auto engine = std::make_unique<Engine>(
      Settings, Engine::Events{OnExecute, OnConnect, OnDisconnect, OnException, MakeTransport}, std::move(listener));
  engine->Start();
  engine_ = std::move(engine);
  listeningPort_ = port;
  active_ = true;
}

size_t TcpServer::ConnectionCount() const { return engine_ ? engine_->ConnectionCount() : 0; }

size_t TcpServer::WorkerCount() const { return engine_ ? engine_->WorkerCount() : 0; }

}  // namespace quorvel::platform
