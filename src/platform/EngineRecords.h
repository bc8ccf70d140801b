#pragma once
// Engines (database and application servers) a copy of the program starts are noted in its private
// runtime folder, one file each, until they are known to have ended. A copy that was killed cannot
// stop its engines: they get SIGTERM from the kernel, but one that ignores it, or hangs, stays.
// The next start of the project finds it from the note and stops it politely (SIGTERM, then
// SIGKILL after a time-out) before a new one starts.
//
// A note names the process exactly: boot, PID, start time and executable must all match the live
// process, so a process that merely got the same PID later is never touched.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

// What the starter of an engine tells about it (ChildLifetime::Engine).
struct EngineRegistration {
  std::string projectId;   // notes are kept per project
  std::string dataFolder;  // named to the user when an engine left behind is stopped
  std::string baseFolder;  // holds the notes' folder; empty: the runtime folder
};

struct EngineRecord {
  std::string program;     // the program as started
  std::string executable;  // /proc/<pid>/exe right after the start
  pid_t pid = 0;
  uint64_t startTime = 0;  // /proc/<pid>/stat field 22: clock ticks after boot
  std::string bootId;
  std::string dataFolder;
  pid_t ownerPid = 0;  // the copy that started it
  uint64_t ownerStartTime = 0;
};

// The note's text: "NAME=value" lines.
std::string EngineRecordText(const EngineRecord& record);
// nullopt when the program, PID, start time or boot is missing, or a number is malformed.
std::optional<EngineRecord> ParseEngineRecord(std::string_view text);

// "<base>/engines/<sha1 of the project id>", made private on first use (base empty: the runtime
// folder). Throws std::system_error when it cannot be used.
std::string EngineRecordFolder(const std::string& projectId, const std::string& baseFolder = "");
// The name of an engine's note in that folder.
std::string EngineRecordFileName(pid_t pid);

// What /proc tells about a process: start time (nullopt when there is none, or a zombie) and
// executable ("" when unreadable; " (deleted)" dropped, as after a package upgrade).
std::optional<uint64_t> ProcessStartTime(pid_t pid);
std::string ProcessExecutable(pid_t pid);
// The process group of a live process (nullopt when there is no such process, or a zombie).
std::optional<pid_t> ProcessGroupOf(pid_t pid);
std::string BootId();

// Owns an engine's note: written once the engine runs, removed when the engine is known to have
// ended (ChildProcess reaped it) or when this object goes.
class EngineRecordFile {
 public:
  EngineRecordFile() = default;
  ~EngineRecordFile() { Remove(); }
  EngineRecordFile(EngineRecordFile&& other) noexcept;
  EngineRecordFile& operator=(EngineRecordFile&& other) noexcept;
  EngineRecordFile(const EngineRecordFile&) = delete;
  EngineRecordFile& operator=(const EngineRecordFile&) = delete;

  // Notes the running process pid; returns 0 or the errno value that explains the failure.
  int Write(const EngineRegistration& registration, const std::string& program, pid_t pid);
  void Remove();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

enum class EngineLeftBehindOutcome {
  Gone,          // no longer running (or the PID is another process now): the note is removed
  Stopped,       // ended after SIGTERM
  Killed,        // ignored SIGTERM for the time-out and was killed
  NotStopped,    // still there after SIGKILL: the note stays
  OwnerRunning,  // the copy that started it still runs: left alone, the note stays
};

struct EngineLeftBehind {
  EngineRecord record;
  EngineLeftBehindOutcome outcome = EngineLeftBehindOutcome::Gone;
};

// How long an engine left behind gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kEngineLeftBehindStopTimeout{10000};

// Goes through the project's notes (call it before the project's engines start): every engine
// still running that a copy which no longer runs started is stopped. Returns one entry per note.
// Notes that cannot be read are removed.
std::vector<EngineLeftBehind> StopEnginesLeftBehind(const std::string& projectId, const std::string& baseFolder = "",
                                                    std::chrono::milliseconds stopTimeout = kEngineLeftBehindStopTimeout);

// The log line for one entry.
std::string DescribeEngineLeftBehind(const EngineLeftBehind& engine);

}  // namespace quorvel::platform
