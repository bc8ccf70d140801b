#include "platform/TcpServerEngine.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/CoarseClock.h"
#include "platform/ThreadActivity.h"

namespace quorvel::platform {
namespace {

// Connections taken from the listener per event before other work gets a turn.
constexpr int kAcceptBatch = 64;
// Events a loop's only worker takes from the kernel in one call. The ones it does not serve at
// once wait in the loop's ready queue, where a worker added because this one blocked finds them.
// A loop with several workers takes one event per call, so none holds work another could do.
constexpr size_t kEventBatch = 64;
// At most this many closed sockets linger at once; beyond it they close at once.
constexpr size_t kMaxLingering = 4096;
// A lingering close reads and throws away at most this much per event, so a peer that keeps
// sending cannot hold a worker.
constexpr size_t kDrainChunk = 4096;
constexpr size_t kMaxDrainPerStep = 64 * 1024;
// Every worker of a loop busy for this long, each of them asleep in the kernel (on a slow client,
// a CGI program, a lock), means its handlers are blocked, and the loop gets one more worker.
// Workers that are running or waiting for a processor are merely busy: more threads would only
// compete for the same processors, so that needs the longer span, which only work that is long
// in itself reaches (a short request does not, even on a crowded processor).
constexpr std::chrono::milliseconds kPoolGrowthDelay{5};
constexpr std::chrono::milliseconds kBusyPoolGrowthDelay{250};
// Housekeeping runs at a quarter of the shortest time-out, within these bounds.
constexpr std::chrono::milliseconds kMinHousekeepingTick{10};
constexpr std::chrono::milliseconds kMaxHousekeepingTick{500};

// ThreadSanitizer sees the hand-over of an entry through an epoll set (arming in one thread, the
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

std::chrono::milliseconds HousekeepingTick(const TcpServerSettings& settings) {
  const auto shortest =
      std::min({settings.ReadTimeout, settings.IdleTimeout, settings.LingerTimeout, settings.HandshakeTimeout});
  return std::clamp(shortest / 4, kMinHousekeepingTick, kMaxHousekeepingTick);
}

}  // namespace

TcpServerEngine::TcpServerEngine(const TcpServerSettings& settings, Events events, UniqueFd listener)
    : settings_(settings), events_(std::move(events)), listener_(std::move(listener)) {
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.Valid()) throw NetError::FromErrno(errno, "eventfd");
  const size_t loopCount = std::clamp<size_t>(settings_.EventLoops, 1, std::max<size_t>(settings_.MaxWorkers, 1));
  for (size_t i = 0; i < loopCount; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!loop->epoll.Valid()) throw NetError::FromErrno(errno, "epoll_create1");
    // Level-triggered and never read: once signalled it wakes every worker of every loop.
    epoll_event wakeEvent{};
    wakeEvent.events = EPOLLIN;
    wakeEvent.data.ptr = &wakeTag_;
    if (::epoll_ctl(loop->epoll.Get(), EPOLL_CTL_ADD, wake_.Get(), &wakeEvent) != 0)
      throw NetError::FromErrno(errno, "epoll_ctl");
    loops_.push_back(std::move(loop));
  }
  epoll_event listenEvent{};
  listenEvent.events = EPOLLIN | EPOLLONESHOT;
  listenEvent.data.ptr = &listenerTag_;
  if (::epoll_ctl(loops_.front()->epoll.Get(), EPOLL_CTL_ADD, listener_.Get(), &listenEvent) != 0)
    throw NetError::FromErrno(errno, "epoll_ctl");
}

void TcpServerEngine::Start() {
  std::string failure;
  {
    std::lock_guard lock(mutex_);
    try {
      for (auto& loop : loops_) SpawnWorkerLocked(*loop);
      housekeeper_ = std::thread([this] { HousekeeperMain(); });
    } catch (const std::system_error& error) {
      failure = error.what();
    }
  }
  if (failure.empty()) return;
  Stop();
  throw NetError(NetErrorKind::Other, "Cannot start the server threads: " + failure);
}

void TcpServerEngine::SpawnWorkerLocked(Loop& loop) {
  if (loop.workers.size() == 1) MakeEntriesOneShotLocked(loop);
  std::thread worker([this, &loop] { WorkerMain(loop); });
  workerThreadIds_.emplace(worker.get_id(), 0);
  loop.workers.push_back(std::move(worker));
  ++workerCount_;
}

void TcpServerEngine::MakeEntriesOneShotLocked(Loop& loop) {
  // Only the loop's worker may touch a parked entry's buffers, and soon there are two.
  loop.holdingBuffers.clear();
  if (&loop == loops_.front().get() && listenerPersistent_) {
    // The listener is never in a worker's hands while that worker is busy: it waits in the set.
    epoll_event listenEvent{};
    listenEvent.events = EPOLLIN | EPOLLONESHOT;
    listenEvent.data.ptr = &listenerTag_;
    if (::epoll_ctl(loop.epoll.Get(), EPOLL_CTL_MOD, listener_.Get(), &listenEvent) == 0) listenerPersistent_ = false;
  }
  for (Entry& entry : entries_) {
    if (entry.loop != &loop || !entry.persistent) continue;
    // The only worker is busy, so besides the entries in the ready queue it holds none but the
    // one it serves: every other parked entry waits in the set.
    const bool waiting = entry.phase == Phase::Parked &&
                         std::find(loop.ready.begin(), loop.ready.end(), &entry) == loop.ready.end();
    entry.persistent = false;
    epoll_event event{};
    event.events = (waiting ? entry.armedEvents : 0) | EPOLLONESHOT;
    event.data.ptr = &entry;
    if (::epoll_ctl(loop.epoll.Get(), EPOLL_CTL_MOD, entry.Handle(), &event) == 0) continue;
    // Left level-triggered, two workers could take it at once: out of the set it goes, and a
    // waiting one is served from the ready queue, which arms it anew.
    ::epoll_ctl(loop.epoll.Get(), EPOLL_CTL_DEL, entry.Handle(), nullptr);
    entry.registered = false;
    if (waiting) loop.ready.push_back(&entry);
  }
}

void TcpServerEngine::ReleaseHeldBuffersLocked(Loop& loop, const std::vector<Entry*>& reported) {
  for (Entry* entry : loop.holdingBuffers) {
    if (entry->phase != Phase::Parked || !entry->persistent) continue;
    if (std::find(reported.begin(), reported.end(), entry) != reported.end()) continue;
    entry->connection->ReleaseIdleBuffers();
  }
  loop.holdingBuffers.clear();
}

size_t TcpServerEngine::ConnectionCount() {
  std::lock_guard lock(mutex_);
  return openCount_;
}

size_t TcpServerEngine::WorkerCount() {
  std::lock_guard lock(mutex_);
  return workerCount_;
}

bool TcpServerEngine::IsWorkerThread() {
  std::lock_guard lock(mutex_);
  return workerThreadIds_.count(std::this_thread::get_id()) != 0;
}

void TcpServerEngine::Stop() {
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
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (auto& loop : loops_)
      for (std::thread& worker : loop->workers) threads.push_back(std::move(worker));
    for (auto& loop : loops_) loop->workers.clear();
  }
  for (std::thread& worker : threads) worker.join();
  threads.clear();

  // Every worker is gone: what is left waits in an epoll set or lingers.
  std::list<Entry> remaining;
  {
    std::lock_guard lock(mutex_);
    threads.swap(retired_);
    remaining.swap(entries_);
    openCount_ = 0;
    evicting_ = 0;
    waitingOrder_.clear();
    lingeringCount_ = 0;
    workerCount_ = 0;
    workerThreadIds_.clear();
    stopped_ = true;
  }
  for (std::thread& worker : threads) worker.join();
  for (Entry& entry : remaining)
    if (entry.phase == Phase::Parked && entry.connection) NotifyDisconnect(*entry.connection);
  remaining.clear();
  listener_.Reset();
}

void TcpServerEngine::Report(TcpConnection* connection, const std::string& message) {
  if (!events_.onException) return;
  try {
    events_.onException(connection, message);
  } catch (...) {
    // A failing log hook must not take the server down.
  }
}

void TcpServerEngine::NotifyDisconnect(TcpConnection& connection) {
  if (!events_.onDisconnect) return;
  try {
    events_.onDisconnect(connection);
  } catch (const std::exception& error) {
    Report(&connection, error.what());
  }
}

void TcpServerEngine::WorkerMain(Loop& loop) {
  pthread_setname_np(pthread_self(), "quorvel-net");
  KeepSigpipeBlockedOnThisThread();
  {
    std::lock_guard lock(mutex_);
    const auto self = workerThreadIds_.find(std::this_thread::get_id());
    if (self != workerThreadIds_.end()) self->second = CurrentThreadId();
  }
  const int idleMs = static_cast<int>(std::max<int64_t>(settings_.IdleWorkerLifetime.count(), 1));
  std::array<epoll_event, kEventBatch> events{};
  std::vector<Entry*> taken;
  taken.reserve(kEventBatch);
  while (!stopRequested_.load()) {
    Entry* next = nullptr;
    int maxEvents = 1;
    int waitMs = idleMs;
    {
      std::lock_guard lock(mutex_);
      if (!loop.ready.empty()) {
        next = loop.ready.front();
        loop.ready.pop_front();
      } else {
        if (loop.workers.size() == 1) maxEvents = kEventBatch;
        // Buffers held by kept connections go back after one look at the epoll set, without
        // sleeping on it first.
        if (!loop.holdingBuffers.empty()) waitMs = 0;
      }
    }
    if (next != nullptr) {
      Dispatch(next);
      continue;
    }
    const int ready = ::epoll_wait(loop.epoll.Get(), events.data(), maxEvents, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Report(nullptr, NetError::FromErrno(errno, "epoll_wait").what());
      return;
    }
    bool accept = false;
    taken.clear();
    for (int i = 0; i < ready; ++i) {
      if (events[static_cast<size_t>(i)].data.ptr == &wakeTag_) return;
      if (events[static_cast<size_t>(i)].data.ptr == &listenerTag_)
        accept = true;
      else
        taken.push_back(static_cast<Entry*>(events[static_cast<size_t>(i)].data.ptr));
    }
    {
      std::lock_guard lock(mutex_);
      if (!loop.holdingBuffers.empty()) ReleaseHeldBuffersLocked(loop, taken);
      if (taken.size() > 1) loop.ready.insert(loop.ready.end(), taken.begin() + 1, taken.end());
      if (ready == 0 && taken.empty() && RetireLocked(loop)) return;
    }
    // A listener that woke the loop alone has most likely one client waiting: taking just that one
    // spares the accept that would only report "no more"; if more wait, the re-armed listener
    // reports them at once. With other work ready, the server is busy and takes a batch.
    if (accept) AcceptBatch(loop, ready > 1 ? kAcceptBatch : 1);
    if (!taken.empty()) Dispatch(taken.front());
  }
}

bool TcpServerEngine::RetireLocked(Loop& loop) {
  if (stopping_ || loop.workers.size() <= 1) return false;
  const auto self = std::find_if(loop.workers.begin(), loop.workers.end(), [](const std::thread& worker) {
    return worker.get_id() == std::this_thread::get_id();
  });
  if (self == loop.workers.end()) return false;
  retired_.push_back(std::move(*self));
  loop.workers.erase(self);
  workerThreadIds_.erase(std::this_thread::get_id());
  --workerCount_;
  return true;
}

void TcpServerEngine::NoteWorkerFreedLocked(Loop& loop) {
  --loop.busy;
  loop.allBusySince.reset();
}

void TcpServerEngine::RearmListenerLocked() {
  // Like a connection, the listener stays armed level-triggered while its loop has one worker.
  const bool persistent = loops_.front()->workers.size() == 1;
  if (persistent && listenerPersistent_) return;
  epoll_event listenEvent{};
  listenEvent.events = persistent ? EPOLLIN : (EPOLLIN | EPOLLONESHOT);
  listenEvent.data.ptr = &listenerTag_;
  if (::epoll_ctl(loops_.front()->epoll.Get(), EPOLL_CTL_MOD, listener_.Get(), &listenEvent) == 0)
    listenerPersistent_ = persistent;
}

void TcpServerEngine::PauseListenerLocked() {
  listenerPaused_ = true;
  if (!listenerPersistent_) return;  // a one-shot event that fired leaves it unarmed
  epoll_event listenEvent{};
  listenEvent.events = EPOLLONESHOT;
  listenEvent.data.ptr = &listenerTag_;
  if (::epoll_ctl(loops_.front()->epoll.Get(), EPOLL_CTL_MOD, listener_.Get(), &listenEvent) == 0)
    listenerPersistent_ = false;
}

void TcpServerEngine::AcceptBatch(Loop& acceptingLoop, int limit) {
  std::vector<std::pair<UniqueFd, SocketAddress>> accepted;
  bool outOfResources = false;
  for (int i = 0; i < limit; ++i) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof(peer);
    const int fd =
        ::accept4(listener_.Get(), reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      accepted.emplace_back(UniqueFd(fd), SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&peer), peerLength));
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
        PauseListenerLocked();
      else
        RearmListenerLocked();
    }
  }
  for (auto& [socket, peer] : accepted) Admit(std::move(socket), peer, acceptingLoop);
}

TcpServerEngine::Entry* TcpServerEngine::NewEntryLocked(Loop& loop) {
  entries_.emplace_back();
  Entry* entry = &entries_.back();
  entry->self = std::prev(entries_.end());
  entry->loop = &loop;
  return entry;
}

void TcpServerEngine::EnterWaitingOrderLocked(Entry* entry, bool newWait) {
  if (entry->inWaitingOrder) {
    // Moving the node spares an allocation on every kept request.
    if (newWait) waitingOrder_.splice(waitingOrder_.end(), waitingOrder_, entry->waitingPosition);
    return;
  }
  entry->waitingPosition = waitingOrder_.insert(waitingOrder_.end(), entry);
  entry->inWaitingOrder = true;
}

bool TcpServerEngine::EvictLongestWaitingLocked() {
  while (!waitingOrder_.empty()) {
    Entry* entry = waitingOrder_.front();
    waitingOrder_.pop_front();
    entry->inWaitingOrder = false;
    // Served since its wait began (it joins the order again when it next waits), or on its way out.
    if (entry->phase != Phase::Parked || entry->waitingFor != Wait::Request || entry->expired) continue;
    // Like a time-out: the worker that takes the resulting event closes it.
    entry->expired = true;
    entry->evicted = true;
    ++evicting_;
    ::shutdown(entry->Handle(), SHUT_RDWR);
    return true;
  }
  return false;
}

std::list<TcpServerEngine::Entry> TcpServerEngine::TakeLocked(Entry* entry) {
  if (entry->inWaitingOrder) {
    waitingOrder_.erase(entry->waitingPosition);
    entry->inWaitingOrder = false;
  }
  std::list<Entry> taken;
  taken.splice(taken.end(), entries_, entry->self);
  return taken;
}

bool TcpServerEngine::Arm(Entry* entry, int fd, uint32_t events, int operation, bool persistent) {
  const int epoll = entry->loop->epoll.Get();
  // A connection served straight after accept is not in the set yet.
  if (operation == EPOLL_CTL_MOD && !entry->registered) operation = EPOLL_CTL_ADD;
  if (kRearmByAdd && operation == EPOLL_CTL_MOD) {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    operation = EPOLL_CTL_ADD;
  }
  epoll_event event{};
  event.events = persistent ? events : (events | EPOLLONESHOT);
  event.data.ptr = entry;
  // Set first: once armed, the entry belongs to whichever worker takes its event. A one-shot arm
  // never meets a persistent entry (Close and a loop's second worker end that form first), so
  // only the persistent form, always under the lock, writes these two fields.
  const bool wasPersistent = entry->persistent;
  entry->registered = true;
  if (persistent) {
    entry->persistent = true;
    entry->armedEvents = events;
  }
  if (::epoll_ctl(epoll, operation, fd, &event) == 0) return true;
  entry->registered = operation == EPOLL_CTL_MOD;
  // A failed change leaves the registration as it was.
  if (persistent) entry->persistent = wasPersistent && entry->registered;
  return false;
}

// The loop with the fewest connections; on a tie the accepting one, so a lone client keeps
// meeting the same thread.
TcpServerEngine::Loop& TcpServerEngine::ChooseLoopLocked(Loop& acceptingLoop) {
  Loop* chosen = &acceptingLoop;
  for (auto& loop : loops_)
    if (loop->connections < chosen->connections) chosen = loop.get();
  return *chosen;
}

void TcpServerEngine::Admit(UniqueFd socket, const SocketAddress& peer, Loop& acceptingLoop) {
  Loop* loop = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (openCount_ - evicting_ >= settings_.MaxConnections && !EvictLongestWaitingLocked()) {
      RefuseLocked(std::move(socket), acceptingLoop);
      return;
    }
    ++openCount_;
    loop = &ChooseLoopLocked(acceptingLoop);
    ++loop->connections;
  }
  const auto forget = [this, loop] {
    std::lock_guard lock(mutex_);
    --openCount_;
    --loop->connections;
  };
  std::unique_ptr<TcpConnection> connection;
  try {
    std::unique_ptr<NetTransport> transport =
        events_.makeTransport ? events_.makeTransport(std::move(socket)) : MakePlainTransport(std::move(socket));
    connection = std::make_unique<TcpConnection>(std::move(transport), peer);
  } catch (const std::exception& error) {
    Report(nullptr, error.what());
    forget();
    return;
  }
  connection->SetReadTimeout(settings_.ReadTimeout);
  connection->SetWriteTimeout(settings_.WriteTimeout);
  connection->SetDeferredWrites(true);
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
    if (!stopping_) {
      entry = NewEntryLocked(*loop);
      entry->connection = std::move(connection);
      entry->phase = Phase::Parked;
      entry->handshaking = !entry->connection->Transport().Established();
      entry->deadline = Clock::now() + (entry->handshaking ? settings_.HandshakeTimeout : settings_.ReadTimeout);
      EnterWaitingOrderLocked(entry, true);
      fd = entry->Handle();
    }
  }
  if (entry == nullptr) {
    forget();
    return;
  }
  // A client usually sends its request right behind the handshake: on the accepting thread's
  // own loop the connection is read at once, before the epoll set is asked about it, and joins
  // the set only when nothing has come yet.
  if (loop == &acceptingLoop && !settings_.CallHandlerOnAccept && !entry->handshaking) {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      loop->ready.push_back(entry);
      return;
    }
  }
  // A server-first protocol is called as soon as the socket is writable, which a new one is.
  const uint32_t events = settings_.CallHandlerOnAccept ? EPOLLOUT : (EPOLLIN | EPOLLRDHUP);
  if (Arm(entry, fd, events, EPOLL_CTL_ADD)) return;
  std::list<Entry> dropped;
  std::lock_guard lock(mutex_);
  --openCount_;
  --loop->connections;
  dropped = TakeLocked(entry);
}

void TcpServerEngine::RefuseLocked(UniqueFd socket, Loop& loop) {
  if (!settings_.RefusalMessage.empty())
    ::send(socket.Get(), settings_.RefusalMessage.data(), settings_.RefusalMessage.size(),
           MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(socket.Get(), SHUT_WR);
  // The client's request may still be on its way; closing now would answer it with a reset that
  // can destroy the refusal before the client reads it.
  if (lingeringCount_ >= kMaxLingering) return;
  Entry* entry = NewEntryLocked(loop);
  entry->refusedSocket = std::move(socket);
  entry->phase = Phase::Lingering;
  entry->deadline = Clock::now() + settings_.LingerTimeout;
  if (Arm(entry, entry->Handle(), EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD))
    ++lingeringCount_;
  else
    TakeLocked(entry);
}

void TcpServerEngine::Dispatch(Entry* entry) {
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
      Loop& loop = *entry->loop;
      ++loop.busy;
      if (loop.busy >= loop.workers.size() && !loop.allBusySince) {
        loop.allBusySince = Clock::now();
        wakeHousekeeper = !growthWatched_ && workerCount_ < settings_.MaxWorkers;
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

HandlerResult TcpServerEngine::RunHandler(TcpConnection& connection) {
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

void TcpServerEngine::Serve(Entry* entry, bool expired) {
  TcpConnection& connection = *entry->connection;
  if (expired) {
    if (entry->partialRequest && !entry->evicted) TimeOutRequest(connection);
    Close(entry);
    return;
  }
  if (entry->afterOutput) {
    ContinueOutput(entry);
    return;
  }
  const bool callWithoutInput = settings_.CallHandlerOnAccept && !entry->firstCallDone;
  entry->firstCallDone = true;
  if (!callWithoutInput && !AwaitRequest(entry, false)) return;
  ServeRequests(entry);
}

bool TcpServerEngine::AwaitRequest(Entry* entry, bool newWait) {
  TcpConnection& connection = *entry->connection;
  IoStatus status = IoStatus::PeerClosed;
  try {
    status = connection.FillInput(settings_.MaxBufferedInput);
  } catch (const NetError& error) {
    if (!IsQuietError(error)) Report(&connection, error.what());
    Close(entry);
    return false;
  }
  const IoStatus want = status == IoStatus::WantWrite ? IoStatus::WantWrite : IoStatus::WantRead;
  if (connection.BufferedInput().empty()) {
    if (status == IoStatus::PeerClosed) {
      Close(entry);
      return false;
    }
    // Woken without input (or a TLS layer needs another round): wait on, same deadline, unless
    // the handshake just ended and the wait for the first request begins.
    Clock::time_point deadline = entry->deadline;
    if (entry->handshaking && connection.Transport().Established()) {
      entry->handshaking = false;
      deadline = Clock::now() + settings_.ReadTimeout;
    }
    Park(entry, deadline, want, false, Wait::Request, newWait);
    return false;
  }
  if (entry->handshaking && connection.Transport().Established()) entry->handshaking = false;
  // The handler answers what there is once the peer has ended or the buffer is full.
  if (!events_.onInput || connection.PeerHasClosed() || connection.BufferedInput().size() >= settings_.MaxBufferedInput)
    return true;
  InputVerdict verdict;
  try {
    verdict = events_.onInput(connection);
  } catch (const std::exception& error) {
    Report(&connection, error.what());
    return true;
  }
  if (verdict.complete) return true;
  // Part of a request: it waits in the set holding no thread and little more than its bytes.
  connection.CompactInput();
  const Clock::time_point deadline = std::min(verdict.deadline, CoarseSteadyNow() + settings_.ReadTimeout);
  Park(entry, deadline, want, false, Wait::Request, newWait);
  return false;
}

void TcpServerEngine::ServeRequests(Entry* entry) {
  TcpConnection& connection = *entry->connection;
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
    if (connection.HasDeferredOutput() && connection.IsOpen() && !stopRequested_.load()) {
      // The client takes the answer slower than it was written: the rest goes out from the set.
      entry->afterOutput = result;
      Park(entry, CoarseSteadyNow() + settings_.WriteTimeout, IoStatus::WantWrite, false, Wait::Output);
      return;
    }
    if (!AfterAnswer(entry, result)) return;
  }
}

bool TcpServerEngine::AfterAnswer(Entry* entry, HandlerResult result) {
  TcpConnection& connection = *entry->connection;
  if (result == HandlerResult::KeepOpen && connection.IsOpen() && !stopRequested_.load()) {
    if (connection.HasBufferedInput()) return AwaitRequest(entry, true);
    Park(entry, CoarseSteadyNow() + settings_.IdleTimeout, IoStatus::WantRead, true, Wait::Request, true);
    return false;
  }
  Close(entry);
  return false;
}

void TcpServerEngine::ContinueOutput(Entry* entry) {
  TcpConnection& connection = *entry->connection;
  IoResult sent{IoStatus::Done, 0};
  try {
    sent = connection.SendDeferred();
  } catch (const NetError& error) {
    if (!IsQuietError(error)) Report(&connection, error.what());
    entry->afterOutput.reset();
    Close(entry);
    return;
  }
  if (sent.status != IoStatus::Done) {
    // The write time-out counts from the client's last progress.
    const Clock::time_point deadline = sent.bytes > 0 ? CoarseSteadyNow() + settings_.WriteTimeout : entry->deadline;
    Park(entry, deadline, sent.status, false, Wait::Output);
    return;
  }
  const HandlerResult result = *entry->afterOutput;
  entry->afterOutput.reset();
  if (AfterAnswer(entry, result)) ServeRequests(entry);
}

void TcpServerEngine::TimeOutRequest(TcpConnection& connection) {
  if (!events_.onRequestTimeout || connection.HasDeferredOutput()) return;
  try {
    events_.onRequestTimeout(connection);
  } catch (const NetError&) {
    // The client is gone; closing is all that is left.
  } catch (const std::exception& error) {
    Report(&connection, error.what());
  }
}

void TcpServerEngine::Park(Entry* entry, Clock::time_point deadline, IoStatus want, bool afterResponse,
                           Wait waitingFor, bool newWait) {
  const uint32_t events = (want == IoStatus::WantWrite ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP;
  // Part of a request came (over an established transport: never an answer mid-handshake).
  const bool partialRequest = waitingFor == Wait::Request && !entry->connection->BufferedInput().empty() &&
                              entry->connection->Transport().Established();
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    Loop& loop = *entry->loop;
    entry->waitingFor = waitingFor;
    entry->partialRequest = partialRequest;
    if (waitingFor == Wait::Request) EnterWaitingOrderLocked(entry, newWait);
    if (loop.workers.size() == 1) {
      // This thread is the loop's only worker, so no other takes the entry's events: it stays in
      // the set level-triggered, and waiting for its next request costs no call at all. (Under
      // the lock: a second worker only comes while this one is busy, and makes it one-shot.)
      const bool armed = (entry->persistent && entry->armedEvents == events) ||
                         Arm(entry, entry->Handle(), events, EPOLL_CTL_MOD, true);
      if (armed) {
        // With other connections waiting, this one's next request usually comes before its turn:
        // it keeps its buffers until the next look at the set finds it without input.
        if (afterResponse && want == IoStatus::WantRead && !loop.ready.empty())
          loop.holdingBuffers.push_back(entry);
        else
          entry->connection->ReleaseIdleBuffers();
        entry->phase = Phase::Parked;
        entry->deadline = deadline;
        NoteWorkerFreedLocked(loop);
        return;
      }
    } else {
      entry->phase = Phase::Parked;
      entry->deadline = deadline;
      NoteWorkerFreedLocked(loop);
      fd = entry->Handle();
    }
  }
  if (fd >= 0) {
    // A connection waiting on the set may wait long, and gives its buffers back. From the arming
    // on, the entry belongs to whichever worker receives its next event.
    entry->connection->ReleaseIdleBuffers();
    if (Arm(entry, fd, events, EPOLL_CTL_MOD)) return;
    // Not armed, so still ours: close it.
    std::lock_guard lock(mutex_);
    entry->phase = Phase::Active;
    ++entry->loop->busy;
  }
  Close(entry);
}

void TcpServerEngine::Close(Entry* entry) {
  TcpConnection& connection = *entry->connection;
  // Closing on an error or a time-out: what the client did not take is not waited for.
  connection.DropDeferredOutput();
  entry->afterOutput.reset();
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
    if (entry->evicted) {
      --evicting_;
      entry->evicted = false;
    }
    --entry->loop->connections;
    NoteWorkerFreedLocked(*entry->loop);
    if (entry->persistent) {
      // Closing the descriptor need not end a level-triggered registration: a child process
      // between fork and exec holds a copy of it, and the set would report the freed entry.
      ::epoll_ctl(entry->loop->epoll.Get(), EPOLL_CTL_DEL, entry->Handle(), nullptr);
      entry->persistent = false;
      entry->registered = false;
    }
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

void TcpServerEngine::Drain(Entry* entry) {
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

void TcpServerEngine::GrowBlockedLoops(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
  struct Candidate {
    Loop* loop;
    Clock::time_point busySince;
    std::vector<pid_t> threads;
    bool blocked = true;
  };
  std::vector<Candidate> candidates;
  bool stillWatching = false;
  for (auto& loop : loops_) {
    if (!loop->allBusySince) continue;
    const Clock::duration busyFor = now - *loop->allBusySince;
    stillWatching = true;
    if (busyFor < kPoolGrowthDelay || workerCount_ >= settings_.MaxWorkers) continue;
    Candidate candidate{loop.get(), *loop->allBusySince, {}};
    candidate.blocked = busyFor >= kBusyPoolGrowthDelay;
    for (const std::thread& worker : loop->workers) {
      const auto known = workerThreadIds_.find(worker.get_id());
      candidate.threads.push_back(known == workerThreadIds_.end() ? 0 : known->second);
    }
    candidates.push_back(std::move(candidate));
  }
  growthWatched_ = stillWatching && workerCount_ < settings_.MaxWorkers;
  if (candidates.empty()) return;

  lock.unlock();
  for (Candidate& candidate : candidates) {
    if (candidate.blocked) continue;
    candidate.blocked = true;
    for (const pid_t thread : candidate.threads) {
      // A worker that has not started yet is about to take work; one whose state is unknown
      // counts as blocked, so the pool still grows where the kernel does not tell.
      const std::optional<bool> runnable = thread == 0 ? std::optional<bool>(true) : IsThreadRunnable(thread);
      if (runnable.value_or(false)) {
        candidate.blocked = false;
        break;
      }
    }
  }
  lock.lock();
  if (stopping_) return;

  for (const Candidate& candidate : candidates) {
    Loop& loop = *candidate.loop;
    // The loop may have freed a worker meanwhile: then it is not blocked any more.
    if (!candidate.blocked || loop.allBusySince != candidate.busySince) continue;
    if (workerCount_ >= settings_.MaxWorkers) break;
    try {
      SpawnWorkerLocked(loop);
      loop.allBusySince.reset();
    } catch (const std::system_error&) {
      // The loop stays as it is; its work waits for a free worker.
    }
  }
}

// Waiting entries past their deadline are shut down, which wakes them through their epoll set;
// the worker that takes the event closes them. Nothing is destroyed here, so an armed entry's
// address never dangles.
void TcpServerEngine::ExpireWaitingLocked(Clock::time_point now) {
  for (Entry& entry : entries_) {
    if (entry.expired || entry.deadline > now) continue;
    if (entry.phase != Phase::Parked && entry.phase != Phase::Lingering) continue;
    entry.expired = true;
    // A request that timed out keeps the sending side for its short answer.
    ::shutdown(entry.Handle(), entry.phase == Phase::Parked && entry.partialRequest ? SHUT_RD : SHUT_RDWR);
  }
}

void TcpServerEngine::HousekeeperMain() {
  pthread_setname_np(pthread_self(), "quorvel-netkeep");
  const std::chrono::milliseconds tick = HousekeepingTick(settings_);
  Clock::time_point nextSweep = Clock::now() + tick;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const Clock::time_point wakeAt = growthWatched_ ? std::min(Clock::now() + kPoolGrowthDelay, nextSweep) : nextSweep;
    housekeeperWake_.wait_until(lock, wakeAt, [this] { return stopping_; });
    if (stopping_) break;
    const Clock::time_point now = Clock::now();
    GrowBlockedLoops(lock, now);
    if (stopping_) break;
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
    ExpireWaitingLocked(now);
    if (events_.onHousekeeping) {
      lock.unlock();
      try {
        events_.onHousekeeping();
      } catch (...) {
        // Upkeep that failed once is tried again at the next tick.
      }
      lock.lock();
    }
  }
}

}  // namespace quorvel::platform
