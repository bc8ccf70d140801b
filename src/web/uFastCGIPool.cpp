/*
 * Runs the interpreter's FastCGI server as a child process and lends connections to it. Start
 * launches it and waits for its socket; then a watcher thread waits for the process to end and
 * launches it again after a growing delay, with available_ false meanwhile so Acquire refuses.
 * Acquire and Release share idle_, open_ and generation_ under mutex_: open_ caps connections at
 * Workers, and each restart or Stop bumps generation_ so leases lent earlier are closed rather
 * than counted back. The tail of the server's standard error explains its end in the log.
 */
#include "web/uFastCGIPool.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "platform/CommandLine.h"
#include "platform/Format.h"
#include "platform/LocalSocket.h"

namespace quorvel {
namespace {

// The log level passed with every line this pool writes.
constexpr uint8_t kMainEvents = 1;
// Written first in every log line of the pool, as TFastCGIPools::Start also does.
constexpr const char* kNoClient = "0.0.0.0";
constexpr const char* kBindOption = "-b";

// How the server ended, for a log line, e.g. "exit code 255" or "signal 9"; with no status, says
// that it is unknown.
std::string EndText(const std::optional<platform::ExitStatus>& status) {
  if (!status) return "its end is unknown";
  if (status->exited) return "exit code " + std::to_string(status->code);
  return "signal " + std::to_string(status->signal);
}

// The error_code overload does not throw, and a path that does not exist is not an error here.
void RemoveSocketFile(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

// Drops every argument holding "%s", where CGI puts the script; if SplitArguments yields {"-c",
// "php.ini", "%s"}, the server gets {"-c", "php.ini"}.
std::vector<std::string> FastCGIServerArguments(std::string_view params) {
  std::vector<std::string> arguments = platform::SplitArguments(params);
  std::erase_if(arguments, [](const std::string& argument) { return argument.find("%s") != std::string::npos; });
  return arguments;
}

TFastCGIPool::TFastCGIPool(TFastCGIPoolSettings settings, TCGILogEvent onLog)
    : settings_(std::move(settings)), onLog_(std::move(onLog)) {}

TFastCGIPool::~TFastCGIPool() { Stop(); }

// Exceptions from the callback are swallowed; with no callback nothing is logged.
void TFastCGIPool::Log(uint8_t level, const std::string& text) const {
  if (!onLog_) return;
  try {
    onLog_(level, text);
  } catch (...) {
    // A failing log must not stop the pool.
  }
}

bool TFastCGIPool::Start() {
  // Cleared so a pool that was stopped can be started again.
  stopping_ = false;
  std::string reason;
  if (!Launch(reason)) {
    Log(kMainEvents, Format("%s FastCGI server %s could not be started: %s", {kNoClient, settings_.Name, reason}));
    return false;
  }
  // Set before the watcher starts; from here on server_ belongs to the watcher thread.
  available_ = true;
  watcher_ = std::thread([this] { Watch(); });
  Log(kMainEvents, Format("%s FastCGI server %s started with %s workers on %s",
                          {kNoClient, settings_.Name, std::to_string(settings_.Workers), settings_.SocketPath}));
  return true;
}

bool TFastCGIPool::Launch(std::string& reason) {
  // Binding a Unix socket to a path that already exists fails, so the old file must go before the
  // server starts.
  RemoveSocketFile(settings_.SocketPath);  // a socket file left by a server that was killed
  platform::ChildProcessOptions options;
  options.program = settings_.Program;
  options.arguments = settings_.Arguments;
  options.arguments.push_back(kBindOption);
  options.arguments.push_back(settings_.SocketPath);
  options.environment = settings_.Environment;
  options.environment->push_back(std::string(kFastCGIChildrenVariable) + "=" + std::to_string(settings_.Workers));
  options.environment->push_back(std::string(kFastCGIMaxRequestsVariable) + "=" + std::to_string(settings_.MaxRequests));
  options.workingFolder = settings_.WorkingFolder;
  options.input = platform::StreamMode::Null;
  options.output = platform::StreamMode::Null;
  // Only standard error is piped, so the server's last words can be kept in serverOutput_.
  options.error = platform::StreamMode::Pipe;
  // If this program is killed, the server still gets SIGTERM and takes its workers with it; a
  // server that outlives even that is found by the next start.
  options.lifetime = platform::ChildLifetime::Engine;
  options.engine = settings_.Engine;
  if (const int error = server_.Start(options)) {
    reason = settings_.Program + ": " + platform::ProcessErrorText(error);
    return false;
  }
  // Kept atomic because StopWorkerOf reads it on connection threads.
  serverGroup_ = server_.Pid();

  const auto deadline = std::chrono::steady_clock::now() + settings_.StartTimeout;
  for (;;) {
    int error = 0;
    // The probe connection is not kept: the first connect that succeeds only shows that the server
    // listens.
    if (platform::ConnectLocalStream(settings_.SocketPath, error).Valid()) return true;
    if (!server_.Running()) {
      // Reads what is left of standard error before reaping, so the reason can quote it.
      server_.WaitForEndOrWakeUpReading(-1, [this](std::string_view data) { KeepServerOutput(data); });
      server_.Wait();
      const std::string said = TakeServerOutput();
      reason = "it ended at once (" + EndText(server_.Status()) + ")" + (said.empty() ? "" : ": " + said);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      reason = Format("it did not listen on its socket within %d ms", {std::to_string(settings_.StartTimeout.count())});
      break;
    }
    // Tries again every kStartProbeInterval until the server listens, ends or StartTimeout passes.
    std::this_thread::sleep_for(kStartProbeInterval);
  }
  // Both failure paths end here: the server is stopped, its group cleared and the socket removed,
  // so nothing is left running.
  server_.Stop(settings_.StopTimeout);
  serverGroup_ = 0;
  RemoveSocketFile(settings_.SocketPath);
  return false;
}

void TFastCGIPool::Watch() {
  // WokenUp only loops back to check stopping_; Failed ends the watcher, which then no longer
  // restarts the server.
  while (!stopping_) {
    const auto outcome =
        server_.WaitForEndOrWakeUpReading(wake_.Handle(), [this](std::string_view data) { KeepServerOutput(data); });
    if (stopping_) return;
    if (outcome == platform::ChildProcess::WaitOutcome::Ended) RestartAfterEnd();
    if (outcome == platform::ChildProcess::WaitOutcome::Failed) return;
  }
}

void TFastCGIPool::RestartAfterEnd() {
  // Cleared first so Acquire answers Unreachable while the server is down.
  available_ = false;
  // Its workers go with it (they would go on serving a socket nobody reaches any more).
  server_.Stop(settings_.StopTimeout);
  serverGroup_ = 0;
  // Bumps the generation so connections to the ended server are neither reused nor counted.
  DropIdleConnections();
  const std::string said = TakeServerOutput();
  Log(kMainEvents, Format("%s FastCGI server %s ended (%s); it is started again%s",
                          {kNoClient, settings_.Name, EndText(server_.Status()), said.empty() ? "" : ": " + said}));
  // Waits 200, 400, 800 ms and so on, doubling after each failed start up to 10000 ms: after 6400
  // comes 10000, not 12800.
  std::chrono::milliseconds delay = kFirstRestartDelay;
  while (!stopping_) {
    // Requests meanwhile run as CGI; a wake-up means Stop.
    if (server_.WaitForEndOrWakeUp(wake_.Handle(), delay) == platform::ChildProcess::WaitOutcome::WokenUp) return;
    if (stopping_) return;
    std::string reason;
    if (Launch(reason)) {
      available_ = true;
      Log(kMainEvents, Format("%s FastCGI server %s runs again", {kNoClient, settings_.Name}));
      return;
    }
    Log(kMainEvents, Format("%s FastCGI server %s could not be started again: %s", {kNoClient, settings_.Name, reason}));
    delay = std::min(delay * 2, kLongestRestartDelay);
  }
}

// The watcher is joined before the server is stopped here, so server_ is used by one thread at a
// time; the line is logged only when the server was active before this call.
void TFastCGIPool::Stop() {
  stopping_ = true;
  available_ = false;
  wake_.Send();
  if (watcher_.joinable()) watcher_.join();
  const bool wasRunning = server_.Active();
  server_.Stop(settings_.StopTimeout);
  serverGroup_ = 0;
  DropIdleConnections();
  RemoveSocketFile(settings_.SocketPath);
  if (wasRunning) Log(kMainEvents, Format("%s FastCGI server %s stopped", {kNoClient, settings_.Name}));
}

void TFastCGIPool::DropIdleConnections() {
  // Connections are swapped out under the lock and closed when dropped goes out of scope, after
  // the lock is released.
  std::deque<std::unique_ptr<platform::NetTransport>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(idle_);
    // The lent ones are not counted either: they come back from another generation and are closed.
    open_ = 0;
    ++generation_;
  }
  // Wakes every waiter in Acquire so it sees open_ at 0 or available_ false.
  returned_.notify_all();
}

TFastCGIPool::TAcquired TFastCGIPool::Acquire(std::optional<std::chrono::steady_clock::time_point> deadline) {
  TAcquired acquired;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!available_) {
      acquired.Error = TAcquireError::Unreachable;
      acquired.Reason = "the FastCGI server does not run";
      return acquired;
    }
    while (!idle_.empty()) {
      std::unique_ptr<platform::NetTransport> connection = std::move(idle_.front());
      idle_.pop_front();
      // A kept connection whose worker ended is dropped and its slot freed for a new one.
      if (platform::IdleConnectionIntact(connection->Handle())) {
        acquired.Lease.emplace();
        acquired.Lease->connection_ = std::move(connection);
        acquired.Lease->reused_ = true;
        acquired.Lease->generation_ = generation_;
        return acquired;
      }
      --open_;  // its worker ended (request limit reached, or stopped): a new one takes its place
    }
    // Below Workers a new connection is opened; at the cap the request waits for Release to
    // notify.
    if (open_ < settings_.Workers) break;
    if (!deadline) {
      returned_.wait(lock);
    } else if (returned_.wait_until(lock, *deadline) == std::cv_status::timeout && idle_.empty() &&
               open_ >= settings_.Workers) {
      acquired.Error = TAcquireError::Busy;
      acquired.Reason = "every FastCGI worker stayed busy";
      return acquired;
    }
  }
  // The slot is taken before unlocking, so threads connecting at the same time cannot open more
  // than Workers.
  ++open_;
  // The lease carries the generation of its reservation; if the server is replaced during the
  // connect, Release drops it.
  const uint64_t generation = generation_;
  lock.unlock();
  int error = 0;
  platform::UniqueFd socket = platform::ConnectLocalStream(settings_.SocketPath, error);
  if (!socket.Valid()) {
    // The reserved slot is given back and one waiter woken to try in its place.
    lock.lock();
    --open_;
    lock.unlock();
    returned_.notify_one();
    acquired.Error = TAcquireError::Unreachable;
    acquired.Reason = "no connection to " + settings_.SocketPath + ": " + std::generic_category().message(error);
    return acquired;
  }
  acquired.Lease.emplace();
  acquired.Lease->connection_ = platform::MakePlainTransport(std::move(socket));
  acquired.Lease->generation_ = generation;
  return acquired;
}

void TFastCGIPool::Release(TLease lease, bool reusable) {
  std::unique_ptr<platform::NetTransport> closed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A lease from an earlier generation closes when lease goes out of scope, leaving open_ alone,
    // which was reset then.
    if (lease.generation_ != generation_) return;  // counted no more: the server it led to is gone
    // During Stop nothing is kept: the connection closes and its slot is freed.
    if (reusable && !stopping_) {
      idle_.push_back(std::move(lease.connection_));
    } else {
      // Moved out so it closes after the lock is released.
      closed = std::move(lease.connection_);
      --open_;
    }
  }
  returned_.notify_one();
}

int TFastCGIPool::StopWorkerOf(const TLease& lease) const {
  const pid_t group = serverGroup_.load();
  // ESRCH when no server group is known or the lease holds no connection.
  if (group <= 0 || !lease.connection_) return ESRCH;
  return platform::SignalLocalSocketPeer(lease.connection_->Handle(), group, SIGKILL);
}

void TFastCGIPool::KeepServerOutput(std::string_view data) {
  std::lock_guard<std::mutex> lock(mutex_);
  serverOutput_.append(data);
  // Only the last kKeptServerOutputBytes stay: with 4000 held and 200 more, the oldest 104 bytes
  // go.
  if (serverOutput_.size() > kKeptServerOutputBytes)
    serverOutput_.erase(0, serverOutput_.size() - kKeptServerOutputBytes);
}

std::string TFastCGIPool::TakeServerOutput() {
  std::string said;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped out, leaving the buffer empty for the server's next end.
    said.swap(serverOutput_);
  }
  std::string oneLine;
  // Line breaks become spaces and trailing spaces go, so the text fits one log line: "Fatal
  // error\n" becomes "Fatal error".
  for (const char c : said) oneLine.push_back(c == '\n' || c == '\r' ? ' ' : c);
  while (!oneLine.empty() && oneLine.back() == ' ') oneLine.pop_back();
  return oneLine;
}

}  // namespace quorvel
