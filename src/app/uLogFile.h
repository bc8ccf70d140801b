#pragma once
// The program's plain-text log: one file, appended to from any thread, locked against other
// writers for as long as it is open. Services never write it themselves; the orchestrator's log
// callback builds each line with FormatLogLine and hands it to Write.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/TimeLocale.h"
#include "platform/UniqueFd.h"

namespace quorvel {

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
  // a failed write loses the text and never throws.
  void Write(std::string_view text) noexcept;
  void Close() noexcept;
  bool IsOpen() const;

 private:
  mutable std::mutex Lock;  // held for each write, so lines from different threads never mix
  platform::UniqueFd Stream;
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
