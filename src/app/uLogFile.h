#pragma once
// The program's plain-text log: one file, appended to from any thread, locked against other
// writers for as long as it is open. Services never write it themselves; the orchestrator's log
// callback builds each line with FormatLogLine and hands it to Write.
//
// A busy server logs a line or two per request, and one write(2) per line cost more than serving
// a small file. So lines gather in memory and go out together: at most kLogFlushDelay after the
// first of them, as soon as kLogBufferBytes are waiting, at Flush and Close, and - through the
// crash handler - when the program dies from a fatal error.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/TimeLocale.h"
#include "platform/UniqueFd.h"

namespace quorvel {

inline constexpr size_t kLogBufferBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kLogFlushDelay{100};

class TLogFile {
 public:
  TLogFile() = default;
  ~TLogFile();
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  std::string FileName;

  // Creates the folder (with parents) and the file when missing and opens it for appending.
  // Never throws; on any failure, an empty FileName included, the writer stays closed.
  void Open() noexcept;
  // Appends text unchanged (no line end is added). Nothing for an empty text or a closed writer;
  // a failed write loses the text and never throws. Texts are never split or mixed.
  void Write(std::string_view text) noexcept;
  // Writes out what is waiting now.
  void Flush() noexcept;
  // Writes out what is waiting and closes the file.
  void Close() noexcept;
  bool IsOpen() const;

 private:
  void WriteOut(std::string_view text) noexcept;  // with Lock held
  void FlushLocked() noexcept;
  void RunFlusher() noexcept;
  static void FlushOnCrash(void* self) noexcept;

  mutable std::mutex Lock;  // held while a text is added or written, so texts never mix
  platform::UniqueFd Stream;
  std::unique_ptr<char[]> Buffer;
  // Also read by the crash handler, which cannot take Lock.
  std::atomic<size_t> Buffered{0};
  std::atomic<int> CrashFd{-1};
  std::condition_variable FlusherWake;
  bool FlusherStopping = false;
  std::thread Flusher;
};

// Makes client-supplied text safe for a one-line record: C0 controls and DEL become "\r", "\n",
// "\t" or "\xHH", and the Unicode line breaks NEL, LS and PS (and the other C1 controls) become
// "\uHHHH", so no request can end a log line early or forge one. Other text, backslashes
// included, stays as written.
std::string EscapeLogText(std::string_view text);

// One log line: the local date in the short date format, a blank and the long time format (the
// time is left out when the moment is exactly midnight), a blank, the escaped text and CR LF.
std::string FormatLogLine(std::chrono::system_clock::time_point moment, std::string_view text);
std::string FormatLogLine(std::chrono::system_clock::time_point moment, std::string_view text,
                          const platform::TimeLocale& locale);

}  // namespace quorvel
