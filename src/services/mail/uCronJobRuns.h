#pragma once
// Running the scheduler's jobs. A command that begins with "GET " fetches the URL after it; any
// other command is a program started with its command line, split by the C runtime's rules
// (never through a shell). Each job runs on a worker of its own, so a slow fetch or a long
// program never holds up the clock or the other jobs; a job whose previous run has not ended
// when it is due again is not started a second time. A program is waited for and reaped when
// it ends; at Stop a program still running is left to run and handed to the background reaper,
// a fetch still going is ended.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/WakeUp.h"

namespace quorvel {

// The fetch of a job: how long to wait for the connection, and for the whole answer.
inline constexpr std::chrono::milliseconds kCronFetchConnectTimeout{30'000};
inline constexpr std::chrono::milliseconds kCronFetchTimeout{600'000};
inline constexpr const char* kCronFetchUserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows 98)";

struct TCronJobSettings {
  std::string CAFile;  // "": the system's authorities
  std::chrono::milliseconds FetchConnectTimeout = kCronFetchConnectTimeout;
  std::chrono::milliseconds FetchTimeout = kCronFetchTimeout;
};

enum class TCronNoteKind {
  Started,       // the program started, or the fetch began
  StillRunning,  // due again while its previous run goes on: not started
  StartFailed,   // the program could not be started (Detail says why)
  Ended,         // the program ended or the fetch finished (Detail: how)
};

struct TCronNote {
  TCronNoteKind Kind = TCronNoteKind::Started;
  size_t Job = 0;
  std::string Command;
  std::string Detail;
};
// Called on the scheduler thread and on the workers.
using TCronNotify = std::function<void(const TCronNote&)>;

// True when command is a URL fetch: its first four characters are exactly "GET ".
bool IsCronFetch(const std::string& command);

class TCronJobRuns {
 public:
  TCronJobRuns(size_t jobCount, TCronJobSettings settings, TCronNotify notify);
  ~TCronJobRuns();
  TCronJobRuns(const TCronJobRuns&) = delete;
  TCronJobRuns& operator=(const TCronJobRuns&) = delete;

  // Starts job (an index below jobCount) with command, unless its last run still goes on.
  void Run(size_t job, const std::string& command);
  // Ends the fetches, lets the programs go on, and waits for every worker.
  void StopAll();

 private:
  struct TSlot {
    std::thread Worker;
    std::atomic<bool> Busy{false};
    platform::WakeUp Stop;
  };

  void RunProgram(TSlot& slot, size_t job, const std::string& command);
  void Fetch(size_t job, const std::string& command);
  void Notify(TCronNoteKind kind, size_t job, const std::string& command, std::string detail = {}) const;

  TCronJobSettings settings_;
  TCronNotify notify_;
  std::vector<std::unique_ptr<TSlot>> slots_;
  std::atomic<bool> stopping_{false};
};

}  // namespace quorvel
