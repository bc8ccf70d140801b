#pragma once
// A TCP server with one binding (IPv4 or IPv6 literal and port) that hands ready connections to a
// blocking protocol handler.
//
// Threading. EventLoops epoll sets (one per processor the process may run on, by default), each
// with its own workers; a connection is owned by one thread at a time, and no hand-over between
// threads sits on the request path. A set's only worker takes a batch of events per wait and
// serves them in turn from the set's ready queue; its connections (and the listener) stay in the
// set level-triggered, so waiting for the next request needs no call to re-arm them. A set with
// several workers takes one event per wait, so no worker holds work another could do, and arms
// each connection with EPOLLONESHOT, so only the worker that takes its event owns it; a set
// switches its connections to that form just before it gets its second worker. The first set also holds the
// listener. Each new connection joins the set with the fewest connections (on a tie the one that
// accepted it), so a lone client keeps meeting the same thread, and many spread over the processors.
//  - the listener's event: accept4 a batch (close-on-exec, non-blocking), re-arm the listener, give
//    each new connection OnConnect and park it in its set;
//  - a connection's event: the worker reads what has arrived without waiting. With OnInput set, the
//    protocol says whether the bytes buffered so far hold a whole request; until they do the
//    connection goes back to its set (its buffer trimmed to those bytes) with the deadline the
//    protocol names, so a client sending its request slowly holds no thread. A whole request
//    goes to OnExecute, which handles it with blocking-style reads and writes (they do not wait
//    for bytes already buffered) and returns KeepOpen or Close. Output the client cannot take at
//    once is deferred (see TcpConnection): the connection waits in its set until the socket is
//    writable and the worker sends the rest without waiting, a file by sendfile from where it
//    stopped, so a client reading slowly holds no thread either. Then a kept connection with
//    bytes already buffered (pipelining) is looked at again at once; otherwise its buffers are
//    freed and it goes back to its set. While other connections of the set wait in its ready
//    queue, it keeps its buffers until the next look at the set (its next request has usually
//    arrived by then) and frees them if nothing came. So an idle keep-alive connection never
//    pins a thread, and 1,000 of them cost little memory.
// Each set starts with one worker; under CPU-bound load a worker that finishes a request finds the
// next event ready instead of another thread being woken. Handlers may block for long (a CGI
// program, a slow client): when every worker of a set has been busy for a few milliseconds, all
// asleep in the kernel, the set gets one more worker, up to MaxWorkers in all. Workers that are
// running or waiting for a processor are only busy, and more threads would only share the same
// processors: such a set grows only after a quarter of a second of it. A worker idle for
// IdleWorkerLifetime leaves again while its set has another.
// A housekeeping thread ends connections that waited longer than the handshake time-out (a TLS
// connection not yet established), the read time-out (a new connection with no request yet) or
// the idle time-out (between requests) and lingering closes
// past their time: it shuts the socket down, and the worker that takes the resulting event closes
// it (so only the owner of an entry ever destroys it). It also resumes accepting after the
// process ran out of descriptors, and runs OnHousekeeping.
//
// A connection that waited past its deadline with part of a request buffered gets
// OnRequestTimeout (which may write a short answer without waiting) before it closes.
//
// Closing: OnDisconnect, our sending side ends, and when the peer still has unread bytes in flight
// the socket lingers in the set (draining input, up to LingerTimeout) so our last response is not
// destroyed by a reset. With MaxConnections open, a new client evicts the connection that has
// waited longest for a request (a new one that sent nothing or part of its request, an
// unfinished handshake, an idle keep-alive): a flood of idle connections cannot lock real
// clients out. Only when none waits does the new client get RefusalMessage and a lingering close.
//
// An exception escaping OnExecute closes the connection; OnException reports it unless it is the
// peer going away (ClosedGracefully, ECONNRESET, EPIPE).
//
// SIGPIPE never reaches the process from here: sends use MSG_NOSIGNAL, sendfile runs with SIGPIPE
// blocked on its thread.
//
// Events run on worker threads, several at once, and must be set before activation. SetActive is
// called from one controlling thread, never from a handler. Deactivation closes the listener,
// wakes every blocked read or write (they fail), waits for every handler to return and joins all
// threads; a handler waiting on something other than its connection delays it by that wait.
//
// The descriptor limit of the process is raised to its hard maximum on activation, and
// MaxConnections (unless set) is sized from it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/NetTransport.h"
#include "platform/SocketAddress.h"
#include "platform/TcpConnection.h"

namespace quorvel::platform {

enum class HandlerResult { KeepOpen, Close };

// What a protocol makes of the bytes a connection has buffered before its handler runs.
struct InputVerdict {
  // A whole request (or one the handler must refuse): hand it to OnExecute.
  bool complete = true;
  // Not complete: the latest time for the rest to arrive (the read time-out also holds).
  std::chrono::steady_clock::time_point deadline;
};

struct TcpServerSettings {
  static constexpr std::chrono::milliseconds kDefaultReadTimeout{30'000};
  static constexpr std::chrono::milliseconds kDefaultWriteTimeout{60'000};
  static constexpr std::chrono::milliseconds kDefaultIdleTimeout{60'000};
  static constexpr std::chrono::milliseconds kDefaultLingerTimeout{2'000};
  static constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{10'000};
  // Sized from the descriptor limit at activation (ConnectionCapFor).
  static constexpr size_t kMaxConnectionsFromDescriptorLimit = 0;
  static constexpr size_t kDefaultMaxBufferedInput = 2 * 1024 * 1024;
  static constexpr size_t kDefaultMaxWorkers = 128;
  static constexpr std::chrono::milliseconds kDefaultIdleWorkerLifetime{60'000};
  static constexpr int kDefaultListenBacklog = 1024;
  // One per processor this process may run on (its CPU affinity).
  static size_t DefaultEventLoops();

  // Longest wait for request bytes: a new connection's first bytes and each wait inside a handler.
  std::chrono::milliseconds ReadTimeout = kDefaultReadTimeout;
  std::chrono::milliseconds WriteTimeout = kDefaultWriteTimeout;
  // Longest pause between two requests on a kept connection.
  std::chrono::milliseconds IdleTimeout = kDefaultIdleTimeout;
  std::chrono::milliseconds LingerTimeout = kDefaultLingerTimeout;
  // Longest time from accept until a transport with an opening exchange (TLS) is established;
  // the read time-out for the first request starts after it.
  std::chrono::milliseconds HandshakeTimeout = kDefaultHandshakeTimeout;
  size_t MaxConnections = kMaxConnectionsFromDescriptorLimit;
  // Bytes read ahead of the handler while OnInput waits for a whole request; with this many
  // buffered, the handler runs whatever OnInput says.
  size_t MaxBufferedInput = kDefaultMaxBufferedInput;
  // Sent to a client refused because MaxConnections are open (for HTTP a short 503 response).
  // Empty: the connection is only closed. Must be empty under a TLS transport.
  std::string RefusalMessage;
  size_t EventLoops = DefaultEventLoops();
  // Workers in all sets together: beyond EventLoops, each extra one serves while others are
  // blocked, so this many slow clients or long programs can be waited on at once.
  size_t MaxWorkers = kDefaultMaxWorkers;
  std::chrono::milliseconds IdleWorkerLifetime = kDefaultIdleWorkerLifetime;
  int ListenBacklog = kDefaultListenBacklog;
  // For protocols where the server speaks first (a mail greeting): OnExecute runs once as soon as
  // a connection is accepted, and afterwards whenever input arrives.
  bool CallHandlerOnAccept = false;
};

// The connections a process with this many descriptors may hold: the rest stays for files,
// pipes, logs and lingering closes.
size_t ConnectionCapFor(uint64_t descriptorLimit);

class TcpServerEngine;

class TcpServer {
 public:
  using ExecuteHandler = std::function<HandlerResult(TcpConnection&)>;
  using InputCheck = std::function<InputVerdict(TcpConnection&)>;
  using ConnectionEvent = std::function<void(TcpConnection&)>;
  // connection is null for errors of the listener itself.
  using ExceptionEvent = std::function<void(TcpConnection* connection, const std::string& message)>;

  TcpServer();
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Replaces the binding; takes effect at the next activation.
  void SetBinding(std::string ip, int port);
  const std::string& BindingIP() const { return bindingIP_; }
  int BindingPort() const { return bindingPort_; }
  // The port actually listened on while active (differs from BindingPort only for port 0).
  int ListeningPort() const { return listeningPort_.load(); }

  // Throws NetError (SocketError with errno) when the binding cannot be listened on, NetError
  // Other for an invalid address or port, std::logic_error when no OnExecute is set.
  void SetActive(bool active);
  bool Active() const { return active_.load(); }
  // Open connections (lingering closes not counted).
  size_t ConnectionCount() const;
  // The connection cap in force while active.
  size_t MaxConnections() const;
  size_t WorkerCount() const;

  // The listening socket as activation opens it (SO_REUSEADDR; IPV6_V6ONLY for IPv6). The free
  // port search opens and closes exactly this to test a port.
  static UniqueFd OpenListener(const SocketAddress& address, int backlog);

  TcpServerSettings Settings;
  ExecuteHandler OnExecute;
  // Optional: looks at the buffered input (TcpConnection::BufferedInput) without reading and
  // says whether a whole request is there. Runs on a worker, must not wait; may write (a short
  // interim answer) and keep state in the connection's context.
  InputCheck OnInput;
  // Optional: a connection with part of a request timed out; may write without waiting.
  ConnectionEvent OnRequestTimeout;
  ConnectionEvent OnConnect;
  ConnectionEvent OnDisconnect;
  ExceptionEvent OnException;
  // Wraps each accepted socket (the TLS seam); empty means plain sockets.
  TransportFactory MakeTransport;
  // Runs on the housekeeping thread at every tick (at least every half second) while active, for
  // the handler's own timed upkeep; it must be short and must not throw.
  std::function<void()> OnHousekeeping;

 private:
  std::string bindingIP_ = "0.0.0.0";
  int bindingPort_ = 0;
  std::atomic<int> listeningPort_{0};
  size_t maxConnections_ = 0;
  std::atomic<bool> active_{false};
  std::unique_ptr<TcpServerEngine> engine_;
};

}  // namespace quorvel::platform
