/*
 * Notes each engine a copy of the program starts as a file in a per-project folder, and later uses
 * those notes to stop engines that a copy which no longer runs left behind.
 * EngineRecordFile::Write reads the process's identity from /proc (start time, executable, boot
 * id), adds the writing copy's own PID and start time, turns it into text with EngineRecordText
 * and publishes it by writing a temporary file and renaming it into place. StopEnginesLeftBehind
 * lists the folder, parses each note with ParseEngineRecord and hands it to StopOneEngine.
 * StopOneEngine signals only when boot, PID, start time and executable still match and the owning
 * copy is gone. Notes are deleted afterwards unless the outcome is NotStopped or OwnerRunning.
 */
#include "platform/EngineRecords.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/Digest.h"
#include "platform/Folders.h"
#include "platform/PidFd.h"
#include "platform/UniqueFd.h"

namespace quorvel::platform {
namespace {

constexpr const char* kEnginesSubfolder = "engines";
constexpr std::string_view kRecordSuffix = ".engine";
// A half-written note is named "<pid>.engine.tmp", which does not end in ".engine", so
// IsRecordFileName skips it while listing.
constexpr const char* kTemporarySuffix = ".tmp";
// The boot id changes at every boot, so a note carrying another boot's id describes a process that
// cannot still run.
constexpr const char* kBootIdFile = "/proc/sys/kernel/random/boot_id";
// readlink of /proc/<pid>/exe appends this when the executable file has been unlinked since the
// start.
constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr mode_t kRecordMode = 0600;
// Field 22 of /proc/<pid>/stat (start time), counted from field 3 (state), which follows the name.
constexpr size_t kStartTimeIndexAfterName = 22 - 3;
// Field 5 (the process group).
constexpr size_t kProcessGroupIndexAfterName = 5 - 3;
// How long a killed engine gets to disappear before it is reported as not stopped.
constexpr std::chrono::milliseconds kKillWait{5000};

// Keys of the note's "KEY=value" lines. EngineRecordText writes them in this order;
// ParseEngineRecord accepts any order and ignores keys it does not know.
constexpr const char* kProgramKey = "Program";
constexpr const char* kExecutableKey = "Executable";
constexpr const char* kPidKey = "PID";
constexpr const char* kStartTimeKey = "StartTime";
constexpr const char* kBootIdKey = "BootID";
constexpr const char* kDataFolderKey = "DataFolder";
constexpr const char* kOwnerPidKey = "OwnerPID";
constexpr const char* kOwnerStartTimeKey = "OwnerStartTime";

template <class Number>
bool ParseNumber(std::string_view text, Number& value) {
  // True only when the whole text is one number: "12x", " 12" and "" fail. For signed types "-5"
  // parses, which is why ParseEngineRecord also rejects a PID of 0 or less.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// A missing or unreadable file yields an empty string, which callers then see as a note or stat
// line with no fields.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold blanks and ")".
std::vector<std::string> StatFieldsAfterName(pid_t pid) {
  std::string line = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' is taken because the name may hold ')' itself. For "12 (a) b) S 1 …" the fields
  // start at "S". Without any ')' the result is empty.
  size_t close = line.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// A number of /proc/<pid>/stat (counted after the name) of a live process: none for a zombie.
template <class Number>
std::optional<Number> LiveProcessStatNumber(pid_t pid, size_t indexAfterName) {
  std::vector<std::string> fields = StatFieldsAfterName(pid);
  Number value = 0;
  // fields[0] is the state letter: Z (zombie) and X (dead) count as not running. The size is
  // checked first; kStartTimeIndexAfterName is 19, so a line needs at least 20 fields after the
  // name.
  if (fields.size() <= indexAfterName || fields[0] == "Z" || fields[0] == "X" ||
      !ParseNumber(std::string_view(fields[indexAfterName]), value))
    return std::nullopt;
  return value;
}

bool WaitEnded(int pidFd, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so a poll interrupted by a signal resumes with the time left
  // rather than the full timeout again.
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // Rounding up waits out a remainder such as 0.4 ms as 1 ms instead of 0. Once past the
    // deadline the value is clamped to 0, and poll then returns at once.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{pidFd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
    // A pidfd becomes readable when its process ends. A timeout or any error other than EINTR
    // counts as not ended.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool IsRunning(pid_t pid, uint64_t startTime) {
  // A PID of 0 or less is never running. A note without an owner PID therefore has its owner
  // treated as gone.
  std::optional<uint64_t> now = pid > 0 ? ProcessStartTime(pid) : std::nullopt;
  return now && *now == startTime;
}

// The live process pid is the one the note describes.
bool IsRecordedProcess(const EngineRecord& record) {
  // An executable that was unreadable when the note was written is stored empty and never matches,
  // so such a note ends as Gone.
  return IsRunning(record.pid, record.startTime) && !record.executable.empty() &&
         ProcessExecutable(record.pid) == record.executable;
}

// The engine and, while it leads its own group, what it started: checked alive just before, so
// the group is its own.
void SignalEngine(int pidFd, pid_t pid, int signal) {
  // When the engine leads its own process group, the whole group is signalled through the negative
  // PID. The engine itself is then signalled through the pidfd, which reaches that exact process
  // even if the group call did not.
  if (::getpgid(pid) == pid) ::kill(-pid, signal);
  PidFdSendSignal(pidFd, signal);
}

EngineLeftBehindOutcome StopOneEngine(const EngineRecord& record, std::chrono::milliseconds stopTimeout) {
  using Outcome = EngineLeftBehindOutcome;
  // Checked in this order: another boot, then a live owner, then the engine's own identity. Each
  // check returns before anything is signalled.
  if (record.bootId != BootId()) return Outcome::Gone;
  if (IsRunning(record.ownerPid, record.ownerStartTime)) return Outcome::OwnerRunning;
  // Checked once the pidfd is open: the process signalled below is the one checked, even if it
  // ends and its PID is reused meanwhile.
  UniqueFd pidFd(PidFdOpen(record.pid));
  if (!pidFd.Valid() || !IsRecordedProcess(record)) return Outcome::Gone;
  SignalEngine(pidFd.Get(), record.pid, SIGTERM);
  if (WaitEnded(pidFd.Get(), stopTimeout)) return Outcome::Stopped;
  // SIGTERM gets stopTimeout. After that the group and the engine get SIGKILL and kKillWait (5 s).
  // If the pidfd is still not readable by then, the outcome is NotStopped.
  SignalEngine(pidFd.Get(), record.pid, SIGKILL);
  return WaitEnded(pidFd.Get(), kKillWait) ? Outcome::Killed : Outcome::NotStopped;
}

bool IsRecordFileName(std::string_view name) {
  // The stem must not be empty, so a file named just ".engine" is skipped.
  return name.size() > kRecordSuffix.size() && name.ends_with(kRecordSuffix);
}

}  // namespace

std::string EngineRecordText(const EngineRecord& record) {
  std::string text;
  auto add = [&text](const char* key, const std::string& value) { text += std::string(key) + "=" + value + "\n"; };
  add(kProgramKey, record.program);
  add(kExecutableKey, record.executable);
  add(kPidKey, std::to_string(record.pid));
  add(kStartTimeKey, std::to_string(record.startTime));
  add(kBootIdKey, record.bootId);
  add(kDataFolderKey, record.dataFolder);
  add(kOwnerPidKey, std::to_string(record.ownerPid));
  add(kOwnerStartTimeKey, std::to_string(record.ownerStartTime));
  return text;
}

std::optional<EngineRecord> ParseEngineRecord(std::string_view text) {
  EngineRecord record;
  bool hasPid = false, hasStartTime = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its line break; the rest of the text then becomes empty and the loop
    // ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t equals = line.find('=');
    // A line without '=' is skipped. The split is at the first '=', so a value may itself hold
    // '='.
    if (equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
    bool good = true;
    if (key == kProgramKey) record.program = value;
    else if (key == kExecutableKey) record.executable = value;
    else if (key == kPidKey) good = hasPid = ParseNumber(value, record.pid);
    else if (key == kStartTimeKey) good = hasStartTime = ParseNumber(value, record.startTime);
    else if (key == kBootIdKey) record.bootId = value;
    else if (key == kDataFolderKey) record.dataFolder = value;
    else if (key == kOwnerPidKey) good = ParseNumber(value, record.ownerPid);
    else if (key == kOwnerStartTimeKey) good = ParseNumber(value, record.ownerStartTime);
    if (!good) return std::nullopt;
  }
  // Executable, DataFolder and the owner fields are optional and stay empty or 0 when absent.
  if (record.program.empty() || !hasPid || record.pid <= 0 || !hasStartTime || record.bootId.empty()) return std::nullopt;
  return record;
}

std::string EngineRecordFolder(const std::string& projectId, const std::string& baseFolder) {
  std::string engines = (baseFolder.empty() ? RuntimeFolder() : baseFolder) + "/" + kEnginesSubfolder;
  EnsurePrivateFolder(engines, ::getuid());
  // The project identifier never enters a path raw.
  std::string folder = engines + "/" + Sha1Hex(projectId);
  EnsurePrivateFolder(folder, ::getuid());
  return folder;
}

// For example, PID 4321 gives "4321.engine".
std::string EngineRecordFileName(pid_t pid) { return std::to_string(pid) + std::string(kRecordSuffix); }

std::optional<uint64_t> ProcessStartTime(pid_t pid) { return LiveProcessStatNumber<uint64_t>(pid, kStartTimeIndexAfterName); }

std::optional<pid_t> ProcessGroupOf(pid_t pid) { return LiveProcessStatNumber<pid_t>(pid, kProcessGroupIndexAfterName); }

std::string ProcessExecutable(pid_t pid) {
  std::array<char, PATH_MAX> target{};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink does not add a terminating zero; the returned length bounds the string. Errors and an
  // empty target both give "".
  ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0) return {};
  std::string executable(target.data(), static_cast<size_t>(length));
  // After the running binary is replaced, the live link reads "<path> (deleted)". Dropping the
  // suffix lets it still match the path stored at start.
  if (executable.ends_with(kDeletedSuffix)) executable.resize(executable.size() - kDeletedSuffix.size());
  return executable;
}

std::string BootId() {
  std::string id = ReadSmallFile(kBootIdFile);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// The moved-from object keeps an empty path, so its destructor removes nothing.
EngineRecordFile::EngineRecordFile(EngineRecordFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

EngineRecordFile& EngineRecordFile::operator=(EngineRecordFile&& other) noexcept {
  if (this != &other) {
    // The note this object owned is deleted before it takes over the other's.
    Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

int EngineRecordFile::Write(const EngineRegistration& registration, const std::string& program, pid_t pid) {
  // An earlier note is deleted first. On every failure below, path_ stays empty and no note is
  // owned.
  Remove();
  EngineRecord record;
  record.program = program;
  record.pid = pid;
  std::optional<uint64_t> startTime = ProcessStartTime(pid);
  if (!startTime) return 0;  // ended already: nothing will be left to find
  record.startTime = *startTime;
  record.executable = ProcessExecutable(pid);
  record.bootId = BootId();
  record.dataFolder = registration.dataFolder;
  record.ownerPid = ::getpid();
  // 0 when the copy's own start time cannot be read; IsRunning then never matches a live owner.
  record.ownerStartTime = ProcessStartTime(record.ownerPid).value_or(0);
  // One value per line: a line break inside a path would make another field.
  for (const std::string* value : {&record.program, &record.executable, &record.dataFolder})
    if (value->find('\n') != std::string::npos) return EINVAL;

  std::string folder;
  try {
    folder = EngineRecordFolder(registration.projectId, registration.baseFolder);
  } catch (const std::system_error& error) {
    // A folder that cannot be used is reported as its errno value, like the file errors below.
    return error.code().value();
  }
  std::string path = folder + "/" + EngineRecordFileName(pid);
  std::string temporary = path + kTemporarySuffix;
  std::string text = EngineRecordText(record);
  {
    // O_NOFOLLOW refuses a symbolic link planted at the temporary name. O_TRUNC discards a
    // leftover from an earlier attempt.
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kRecordMode));
    if (!file.Valid()) return errno;
    // A short write leaves errno unset, so EIO is reported. The partial temporary file is deleted.
    if (::write(file.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      int error = errno ? errno : EIO;
      ::unlink(temporary.c_str());
      return error;
    }
  }
  // The rename replaces any note of the same name in one step, so a reader sees either the old
  // note or the complete new one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return error;
  }
  path_ = std::move(path);
  return 0;
}

void EngineRecordFile::Remove() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

std::vector<EngineLeftBehind> StopEnginesLeftBehind(const std::string& projectId, const std::string& baseFolder,
                                                    std::chrono::milliseconds stopTimeout) {
  std::vector<EngineLeftBehind> engines;
  std::string folder;
  try {
    folder = EngineRecordFolder(projectId, baseFolder);
  } catch (const std::system_error&) {
    // When the folder cannot be used, the result is an empty list, the same as having no notes.
    return engines;
  }
  std::vector<std::string> names;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return engines;
    while (dirent* entry = ::readdir(dir.get()))
      if (IsRecordFileName(entry->d_name)) names.push_back(entry->d_name);
  }
  // Names sort as text, so "100.engine" is handled before "99.engine"; the order only fixes the
  // sequence of entries.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = folder + "/" + name;
    std::optional<EngineRecord> record = ParseEngineRecord(ReadSmallFile(path));
    // A note that does not parse is deleted and gets no entry in the result.
    if (!record) {
      ::unlink(path.c_str());
      continue;
    }
    EngineLeftBehind engine{*record, StopOneEngine(*record, stopTimeout)};
    // Notes with these two outcomes are kept, so a later start meets the same engine again.
    if (engine.outcome != EngineLeftBehindOutcome::NotStopped && engine.outcome != EngineLeftBehindOutcome::OwnerRunning)
      ::unlink(path.c_str());
    engines.push_back(std::move(engine));
  }
  return engines;
}

std::string DescribeEngineLeftBehind(const EngineLeftBehind& engine) {
  const EngineRecord& record = engine.record;
  // For example: "The engine db (process 4321, data folder /srv/x)"; the data folder part is left
  // out when it is empty.
  std::string what = "The engine " + record.program + " (process " + std::to_string(record.pid) +
                     (record.dataFolder.empty() ? std::string() : ", data folder " + record.dataFolder) + ")";
  switch (engine.outcome) {
    case EngineLeftBehindOutcome::Gone:
      return what + " of a copy that did not stop has ended already";
    case EngineLeftBehindOutcome::Stopped:
      return what + " was left running by a copy that did not stop; it has been stopped";
    case EngineLeftBehindOutcome::Killed:
      return what + " was left running by a copy that did not stop; it did not stop when asked and has been killed";
    case EngineLeftBehindOutcome::NotStopped:
      return what + " was left running by a copy that did not stop and could not be stopped";
    case EngineLeftBehindOutcome::OwnerRunning:
      return what + " belongs to a copy that is still running; it is left alone";
  }
  // Reached only for a value outside the enumerators.
  return what;
}

}  // namespace quorvel::platform
