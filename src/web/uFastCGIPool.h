#pragma once
// A pool of persistent FastCGI workers for one interpreter: the interpreter's own FastCGI server
// ("php-cgi -b <socket>", which forks the workers, replaces one that ends and one that reached
// its request limit) started on a private Unix socket when the web server starts, watched, started
// again should it end, and stopped with the web server (nothing left running, the socket removed);
// and the connections to its workers, kept open between requests (FCGI_KEEP_CONN).
//
// A kept connection holds its worker: the server gives every connection to one worker until it
// closes. So no more connections are opened than there are workers, and a request that finds
// them all busy waits for one to come back instead of queueing where no worker would take it.
//
// Threads: Start and Stop on the main thread; Acquire, Release and StopWorkerOf on connection
// threads, under the pool's lock; the watcher thread owns the server process once it runs.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/EngineRecords.h"
#include "platform/NetTransport.h"
#include "platform/WakeUp.h"
#include "web/idCGIRunner.h"

namespace quorvel {

struct TFastCGIPoolSettings {
  std::string Name;     // for log lines: the interpreter as configured
  std::string Program;  // the interpreter, resolved
  // Its arguments before "-b <socket>" (the record's Params without the script's argument).
  std::vector<std::string> Arguments;
  std::vector<std::string> Environment;  // "NAME=value"
  std::string WorkingFolder;
  std::string SocketPath;
  size_t Workers = 1;
  size_t MaxRequests = 0;  // 0: no limit
  platform::EngineRegistration Engine;
  std::chrono::milliseconds StartTimeout{10000};
  // How long the server gets to end after SIGTERM before its group is killed.
  std::chrono::milliseconds StopTimeout{3000};
};

// The environment variables the interpreter's FastCGI server reads for its workers.
inline constexpr const char* kFastCGIChildrenVariable = "PHP_FCGI_CHILDREN";
inline constexpr const char* kFastCGIMaxRequestsVariable = "PHP_FCGI_MAX_REQUESTS";

class TFastCGIPool {
 public:
  // After the server ended by itself: the first wait before it is started again, doubled after
  // each start that fails, up to the longest.
  static constexpr std::chrono::milliseconds kFirstRestartDelay{200};
  static constexpr std::chrono::milliseconds kLongestRestartDelay{10000};
  static constexpr std::chrono::milliseconds kStartProbeInterval{10};
  static constexpr size_t kKeptServerOutputBytes = 4096;

  enum class TAcquireError { None, Busy, Unreachable };

  // A connection lent to one request.
  class TLease {
   public:
    platform::NetTransport& Connection() const { return *connection_; }
    // It carried an earlier request (so it may have been closed meanwhile).
    bool Reused() const { return reused_; }

   private:
    friend class TFastCGIPool;
    std::unique_ptr<platform::NetTransport> connection_;
    bool reused_ = false;
    uint64_t generation_ = 0;
  };

  struct TAcquired {
    std::optional<TLease> Lease;
    TAcquireError Error = TAcquireError::None;
    std::string Reason;  // why not, for the log
  };

  TFastCGIPool(TFastCGIPoolSettings settings, TCGILogEvent onLog);
  ~TFastCGIPool();
  TFastCGIPool(const TFastCGIPool&) = delete;
  TFastCGIPool& operator=(const TFastCGIPool&) = delete;

  // Starts the server and waits until its socket takes connections. False, with the reason in
  // the log, when it cannot be started or does not listen within StartTimeout.
  bool Start();
  // Stops the server and its workers, closes the kept connections and removes the socket.
  void Stop();
  // The server runs (false while it is started again after it ended).
  bool Available() const { return available_.load(); }
  const TFastCGIPoolSettings& Settings() const { return settings_; }

  // A connection: a kept one that is still whole, else a new one while fewer than Workers are
  // open, else the first one given back before deadline (Busy when none is). Unreachable when the
  // server does not run or refuses the connection.
  TAcquired Acquire(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Gives the connection back: kept for the next request when reusable, else closed.
  void Release(TLease lease, bool reusable);
  // Stops (SIGKILL) the worker that serves the lease's connection, which hangs; the server starts
  // another. 0, or the errno value of the failure (ESRCH: no worker had taken the connection).
  int StopWorkerOf(const TLease& lease) const;

 private:
  bool Launch(std::string& reason);
  void Watch();
  void RestartAfterEnd();
  void DropIdleConnections();
  void KeepServerOutput(std::string_view data);
  std::string TakeServerOutput();
  void Log(uint8_t level, const std::string& text) const;

  const TFastCGIPoolSettings settings_;
  const TCGILogEvent onLog_;

  platform::ChildProcess server_;  // the main thread's until the watcher runs, then the watcher's
  std::thread watcher_;
  platform::WakeUp wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> available_{false};
  std::atomic<pid_t> serverGroup_{0};

  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::deque<std::unique_ptr<platform::NetTransport>> idle_;
  size_t open_ = 0;          // idle and lent connections
  uint64_t generation_ = 0;  // a new server makes the connections to the old one worthless
  std::string serverOutput_;  // the last words of the server's standard error
};

// Params of a [CGI<n>] interpreter without the script's argument (every argument holding "%s"),
// as its FastCGI server is started.
std::vector<std::string> FastCGIServerArguments(std::string_view params);

}  // namespace quorvel
