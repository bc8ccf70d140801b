#pragma once
// The threads and epoll sets behind an active TcpServer; the design is described in TcpServer.h.
// Created by activation, destroyed by deactivation.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/TcpServer.h"

namespace quorvel::platform {

class TcpServerEngine {
 public:
  struct Events {
    TcpServer::ExecuteHandler onExecute;
    TcpServer::InputCheck onInput;
    TcpServer::ConnectionEvent onRequestTimeout;
    TcpServer::ConnectionEvent onConnect;
    TcpServer::ConnectionEvent onDisconnect;
    TcpServer::ExceptionEvent onException;
    TransportFactory makeTransport;
    std::function<void()> onHousekeeping;
  };

  TcpServerEngine(const TcpServerSettings& settings, Events events, UniqueFd listener);
  ~TcpServerEngine() { Stop(); }
  TcpServerEngine(const TcpServerEngine&) = delete;
  TcpServerEngine& operator=(const TcpServerEngine&) = delete;

  // Throws NetError when the threads cannot be started (nothing is left running then).
  void Start();
  // Closes the listener and every connection and joins every thread. Not from a worker.
  void Stop();
  size_t ConnectionCount();
  size_t WorkerCount();
  bool IsWorkerThread();

 private:
  using Clock = std::chrono::steady_clock;
  struct Loop;

  // Parked: armed in its loop's epoll set, owned by nobody. Active: a worker runs its handler.
  // Lingering: closed by us, armed to drain the peer's last bytes. Draining: a worker drains it.
  enum class Phase { Parked, Active, Lingering, Draining };
  // What a parked connection waits for: a request (or the rest of one, or its handshake), or the
  // socket to take the output its last answer deferred.
  enum class Wait { Request, Output };
  struct Entry {
    Loop* loop = nullptr;
    std::unique_ptr<TcpConnection> connection;  // null for a refused socket
    UniqueFd refusedSocket;
    Phase phase = Phase::Parked;
    Clock::time_point deadline;
    // Set by the housekeeper, which shuts the socket down so the entry's next event closes it.
    bool expired = false;
    // Shut down to make room for a new connection; counted in evicting_ until it closes.
    bool evicted = false;
    bool firstCallDone = false;
    Wait waitingFor = Wait::Request;
    // Parked with part of a request buffered: a time-out answers it (OnRequestTimeout).
    bool partialRequest = false;
    // Set while deferred output of an answer goes out: what the handler said about the connection.
    std::optional<HandlerResult> afterOutput;
    // Its place in waitingOrder_, while it is there.
    bool inWaitingOrder = false;
    std::list<Entry*>::iterator waitingPosition;
    // Under the handshake time-out until the transport reports itself established.
    bool handshaking = false;
    // In the loop's epoll set (armed or not).
    bool registered = false;
    // Registered level-triggered without EPOLLONESHOT, for armedEvents: stays armed between
    // requests, which only a loop with a single worker allows.
    bool persistent = false;
    uint32_t armedEvents = 0;
    std::list<Entry>::iterator self;
    int Handle() const { return connection ? connection->Handle() : refusedSocket.Get(); }
  };

  // One epoll set and the workers waiting on it. A connection stays in the loop it was given,
  // so its requests are served by the same thread while the loop has one.
  struct Loop {
    UniqueFd epoll;
    std::vector<std::thread> workers;
    // Connections whose event was taken from the epoll set in a batch and not yet served.
    std::deque<Entry*> ready;
    // Kept connections parked while others waited, still holding their buffers; after the next
    // look at the epoll set the ones without input give them back.
    std::vector<Entry*> holdingBuffers;
    size_t busy = 0;
    size_t connections = 0;
    // When every worker of the loop became busy (unset while one is free).
    std::optional<Clock::time_point> allBusySince;
  };

  void WorkerMain(Loop& loop);
  void HousekeeperMain();
  void SpawnWorkerLocked(Loop& loop);
  // Before a loop gets its second worker: its persistent entries become one-shot, armed when
  // parked and waiting, disarmed when owned or already taken from the set.
  void MakeEntriesOneShotLocked(Loop& loop);
  void ReleaseHeldBuffersLocked(Loop& loop, const std::vector<Entry*>& reported);
  // A worker idle for IdleWorkerLifetime leaves while its loop has another.
  bool RetireLocked(Loop& loop);
  void NoteWorkerFreedLocked(Loop& loop);
  // Gives a loop whose workers are all blocked one more worker. Takes the lock in and out: the
  // threads' states are read without it.
  void GrowBlockedLoops(std::unique_lock<std::mutex>& lock, Clock::time_point now);
  void ExpireWaitingLocked(Clock::time_point now);
  // Accepts up to limit waiting connections.
  void AcceptBatch(Loop& acceptingLoop, int limit);
  void Admit(UniqueFd socket, const SocketAddress& peer, Loop& acceptingLoop);
  Loop& ChooseLoopLocked(Loop& acceptingLoop);
  void RefuseLocked(UniqueFd socket, Loop& loop);
  void Dispatch(Entry* entry);
  void Serve(Entry* entry, bool expired);
  // Reads what has arrived; true when a request is there for the handler. Otherwise the entry is
  // parked or closed and belongs to this thread no more.
  // newWait: a pipelined request begins, so a wait for it starts anew.
  bool AwaitRequest(Entry* entry, bool newWait);
  // Runs the handler for the request buffered, and the ones pipelined behind it.
  void ServeRequests(Entry* entry);
  // After an answer is out: the connection waits for its next request or closes. True when a
  // pipelined request is ready to be served at once.
  bool AfterAnswer(Entry* entry, HandlerResult result);
  void ContinueOutput(Entry* entry);
  void TimeOutRequest(TcpConnection& connection);
  // With MaxConnections open: shuts down the connection that has waited longest for a request.
  bool EvictLongestWaitingLocked();
  void EnterWaitingOrderLocked(Entry* entry, bool newWait);
  HandlerResult RunHandler(TcpConnection& connection);
  // afterResponse: a kept connection after its response, which keeps its buffers while other
  // connections of the loop wait (its next request usually comes soon).
  // newWait: the wait for a new request begins now (the entry goes to the back of the eviction
  // order); otherwise a waiting entry keeps its place.
  void Park(Entry* entry, Clock::time_point deadline, IoStatus want, bool afterResponse, Wait waitingFor,
            bool newWait = false);
  void Close(Entry* entry);
  void Drain(Entry* entry);
  Entry* NewEntryLocked(Loop& loop);
  // Takes the entry out of the table (lock held); it is destroyed when the returned list goes.
  std::list<Entry> TakeLocked(Entry* entry);
  // fd is read under the lock by the caller: once armed, another worker may own the entry.
  // persistent: level-triggered without EPOLLONESHOT (see Entry::persistent).
  bool Arm(Entry* entry, int fd, uint32_t events, int operation, bool persistent = false);
  void RearmListenerLocked();
  // Out of descriptors or memory: the listener waits unarmed for the next housekeeping tick.
  void PauseListenerLocked();
  void Report(TcpConnection* connection, const std::string& message);
  void NotifyDisconnect(TcpConnection& connection);

  const TcpServerSettings settings_;
  const Events events_;
  UniqueFd listener_;
  UniqueFd wake_;
  // Their addresses tag the listener's and the wake-up descriptor's events.
  char listenerTag_ = 0;
  char wakeTag_ = 0;
  // Fixed after construction; the listener sits in the first loop.
  std::vector<std::unique_ptr<Loop>> loops_;

  // Guards everything below and the mutable parts of every Loop and Entry. An entry is destroyed
  // only by the worker that owns it (or by Stop after every worker is gone), so an armed entry's
  // address in an epoll set stays valid.
  std::mutex mutex_;
  std::list<Entry> entries_;
  // Entries in the order their wait for a request began (oldest first); entries that were served
  // meanwhile are skipped (and dropped) when the front is looked at.
  std::list<Entry*> waitingOrder_;
  size_t evicting_ = 0;
  size_t openCount_ = 0;
  size_t lingeringCount_ = 0;
  size_t workerCount_ = 0;
  // Every worker and its kernel thread id (0 until the thread has recorded it).
  std::map<std::thread::id, pid_t> workerThreadIds_;
  // Workers that retired, joined by the housekeeper.
  std::vector<std::thread> retired_;
  bool growthWatched_ = false;
  bool listenerPaused_ = false;
  // The listener is registered level-triggered (see Entry::persistent).
  bool listenerPersistent_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  std::atomic<bool> stopRequested_{false};
  std::thread housekeeper_;
  std::condition_variable housekeeperWake_;
};

}  // namespace quorvel::platform
