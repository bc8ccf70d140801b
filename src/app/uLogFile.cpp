/*
 * Escapes untrusted text for one-line records, builds the dated lines and runs the buffered writer
 * behind TLogFile. Open allocates the buffer, starts the flusher thread and registers
 * FlushOnCrash. Write copies each text into the buffer under Lock and wakes the flusher when the
 * buffer was empty. The flusher waits kLogFlushDelay so more lines can gather, then writes them
 * all out in one loop. Close undoes Open in reverse order, and Buffered and CrashFd are atomics
 * because the crash handler reads them without taking Lock.
 */
#include "app/uLogFile.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/CrashHandler.h"
#include "platform/DenyWriteFile.h"

namespace quorvel {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendHexEscape(std::string& out, const char* prefix, unsigned value, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

// Length of the UTF-8 line break or C1 control starting at text[i] and its code point, or 0.
size_t UnicodeBreakAt(std::string_view text, size_t i, unsigned& codePoint) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  // C2 80..C2 9F encode U+0080..U+009F, so the code point equals the second byte. The size check
  // keeps a C2 at the very end from being read past.
  if (byte(i) == 0xC2 && i + 1 < text.size() && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) {
    codePoint = byte(i + 1);
    return 2;
  }
  if (byte(i) == 0xE2 && i + 2 < text.size() && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
    // E2 80 A8 gives 0x2000 | 0x28 = 0x2028 (LS), and E2 80 A9 gives 0x2029 (PS).
    codePoint = 0x2000 | (byte(i + 2) - 0x80);
    return 3;
  }
  return 0;
}

// Bytes that start something to escape: C0 controls, DEL and the lead bytes of the C1 controls
// (0xC2) and of LS/PS (0xE2). A table, because every byte of every line is looked at.
constexpr std::array<bool, 256> kMayNeedEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<size_t>(c)] = true;
  // 0xC2 and 0xE2 only mark a possible break; UnicodeBreakAt decides.
  table[0x7F] = table[0xC2] = table[0xE2] = true;
  return table;
}();

bool NeedsEscape(unsigned char c) { return kMayNeedEscape[c]; }

void AppendEscapedLogText(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Plain runs are copied whole; most texts are one run.
    size_t plain = i;
    while (plain < text.size() && !NeedsEscape(static_cast<unsigned char>(text[plain]))) ++plain;
    out.append(text, i, plain - i);
    i = plain;
    if (i >= text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned codePoint = 0;
    // Checked before the single-byte cases, because 0xC2 and 0xE2 also begin ordinary characters.
    if (size_t length = UnicodeBreakAt(text, i, codePoint); length > 0) {
      AppendHexEscape(out, "\\u", codePoint, 4);
      i += length;
      continue;
    }
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      AppendHexEscape(out, "\\x", c, 2);
    } else {
      // A lead byte that starts no break, such as the C2 of C2 A9, is copied as is, and the rest
      // of its character follows in the next plain run.
      out += static_cast<char>(c);
    }
    ++i;
  }
}

}  // namespace

TLogFile::~TLogFile() { Close(); }

// Close first, so a second Open neither leaks the old flusher nor leaves a stale crash
// registration. The crash flush is registered only once the buffer and the descriptor exist.
void TLogFile::Open() noexcept {
  Close();
  try {
    std::lock_guard<std::mutex> guard(Lock);
    if (FileName.empty()) return;
    std::filesystem::path folder = std::filesystem::path(FileName).parent_path();
    if (!folder.empty()) {
      std::error_code error;
      std::filesystem::create_directories(folder, error);
      if (error) return;
    }
    Stream = platform::OpenDenyWrite(FileName, platform::DenyWriteMode::Append);
    if (!Stream.Valid()) return;
    Buffer = std::make_unique<char[]>(kLogBufferBytes);
    Buffered.store(0);
    FlusherStopping = false;
    // Started while Lock is held; the flusher blocks on Lock until Open returns.
    Flusher = std::thread([this] { RunFlusher(); });
    CrashFd.store(Stream.Get());
    platform::AddCrashFlush(&TLogFile::FlushOnCrash, this);
  } catch (...) {
    // Without a buffer or its flusher every text is written at once (see Write).
  }
}

void TLogFile::Write(std::string_view text) noexcept {
  try {
    std::lock_guard<std::mutex> guard(Lock);
    if (text.empty() || !Stream.Valid()) return;
    if (!Buffer || !Flusher.joinable()) return WriteOut(text);
    const size_t buffered = Buffered.load(std::memory_order_relaxed);
    // With 65,000 bytes waiting and a 1,000-byte text, the sum exceeds 65,536, so the buffer is
    // flushed and the text goes in at offset 0. A text larger than the whole buffer is written
    // directly after the flush.
    if (buffered + text.size() > kLogBufferBytes) {
      FlushLocked();
      if (text.size() > kLogBufferBytes) return WriteOut(text);
    }
    const size_t start = Buffered.load(std::memory_order_relaxed);
    std::memcpy(Buffer.get() + start, text.data(), text.size());
    // Release pairs with the acquire in FlushOnCrash, so the crash handler sees the copied bytes
    // before the new count.
    Buffered.store(start + text.size(), std::memory_order_release);
    // Only an empty buffer needs a wake. While bytes are waiting, the flusher is already past its
    // first wait.
    if (start == 0) FlusherWake.notify_one();
  } catch (...) {
  }
}

void TLogFile::Flush() noexcept {
  try {
    std::lock_guard<std::mutex> guard(Lock);
    FlushLocked();
  } catch (...) {
  }
}

void TLogFile::Close() noexcept {
  try {
    // Detached from the crash handler first, so it cannot write to a descriptor that is about to
    // close.
    platform::RemoveCrashFlush(&TLogFile::FlushOnCrash, this);
    CrashFd.store(-1);
    {
      std::lock_guard<std::mutex> guard(Lock);
      FlusherStopping = true;
    }
    FlusherWake.notify_all();
    // Joined without holding Lock, because the flusher needs Lock to see FlusherStopping and
    // return.
    if (Flusher.joinable()) Flusher.join();
    std::lock_guard<std::mutex> guard(Lock);
    FlushLocked();
    Stream.Reset();
  } catch (...) {
  }
}

bool TLogFile::IsOpen() const {
  std::lock_guard<std::mutex> guard(Lock);
  return Stream.Valid();
}

void TLogFile::WriteOut(std::string_view text) noexcept {
  while (!text.empty() && Stream.Valid()) {
    // Loops over partial writes and retries after EINTR.
    ssize_t written = ::write(Stream.Get(), text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // disk full, medium gone: the rest of this text is lost
    text.remove_prefix(static_cast<size_t>(written));
  }
}

void TLogFile::FlushLocked() noexcept {
  const size_t buffered = Buffered.load(std::memory_order_relaxed);
  if (buffered == 0) return;
  WriteOut(std::string_view(Buffer.get(), buffered));
  // Reset only after the write, so Buffered never drops below what is still unwritten.
  Buffered.store(0, std::memory_order_release);
}

void TLogFile::RunFlusher() noexcept {
  try {
    std::unique_lock<std::mutex> guard(Lock);
    for (;;) {
      FlusherWake.wait(guard, [this] { return FlusherStopping || Buffered.load() > 0; });
      if (FlusherStopping) return;
      // Lines arriving meanwhile join this write.
      FlusherWake.wait_for(guard, kLogFlushDelay, [this] { return FlusherStopping; });
      FlushLocked();
    }
  } catch (...) {
  }
}

void TLogFile::FlushOnCrash(void* self) noexcept {
  // No lock: the crashed thread may hold it. A line being added at this moment may be cut.
  auto* log = static_cast<TLogFile*>(self);
  const int fd = log->CrashFd.load();
  // Only reads the buffer and never resets Buffered.
  const size_t buffered = log->Buffered.load(std::memory_order_acquire);
  const char* data = log->Buffer.get();
  size_t written = 0;
  while (fd >= 0 && data != nullptr && written < buffered) {
    const ssize_t count = ::write(fd, data + written, buffered - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    written += static_cast<size_t>(count);
  }
}

std::string EscapeLogText(std::string_view text) {
  std::string out;
  // Escaping only ever lengthens text, so the input size is a lower bound.
  out.reserve(text.size());
  AppendEscapedLogText(out, text);
  return out;
}

std::string FormatLogLine(std::chrono::system_clock::time_point moment, std::string_view text) {
  // The date and time change once a second, and formatting them cost as much as the rest of the
  // line: each thread keeps the last second's text.
  struct TSecondText {
    // -1 matches no real second, so each thread formats on its first call.
    std::time_t Second = -1;
    std::string DateAndTime;  // "date time "
    // Lets a midnight line cut the cached text back to the date alone.
    size_t DateLength = 0;
    bool Midnight = false;
  };
  thread_local TSecondText last;
  // floor rather than truncation: a moment before 1970 still maps to the second that contains it,
  // and the millisecond part stays non-negative.
  const auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(moment);
  const std::time_t second = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(wholeSeconds));
  if (second != last.Second) {
    const platform::TimeLocale& locale = platform::TimeLocale::Session();
    std::tm local{};
    ::localtime_r(&second, &local);
    last.DateAndTime = locale.ShortDate(local);
    last.DateLength = last.DateAndTime.size();
    last.DateAndTime += ' ';
    last.DateAndTime += locale.LongTime(local);
    last.DateAndTime += ' ';
    last.Midnight = local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0;
    last.Second = second;
  }
  const bool exactlyMidnight =
      last.Midnight && std::chrono::duration_cast<std::chrono::milliseconds>(moment - wholeSeconds).count() == 0;
  std::string line;
  line.reserve(last.DateAndTime.size() + text.size() + 2);
  if (exactlyMidnight) {
    // Gives "date text": the date from the cache plus one blank, instead of "date time text".
    line.assign(last.DateAndTime, 0, last.DateLength);
    line += ' ';
  } else {
    line = last.DateAndTime;
  }
  AppendEscapedLogText(line, text);
  line += "\r\n";
  return line;
}

// The same format as the overload above, with a caller-given locale and no per-thread cache.
std::string FormatLogLine(std::chrono::system_clock::time_point moment, std::string_view text,
                          const platform::TimeLocale& locale) {
  auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(moment);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(moment - wholeSeconds).count();
  std::time_t epochSeconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(wholeSeconds));
  std::tm local{};
  ::localtime_r(&epochSeconds, &local);

  std::string line = locale.ShortDate(local);
  bool exactlyMidnight = local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0 && millis == 0;
  if (!exactlyMidnight) {
    line += ' ';
    line += locale.LongTime(local);
  }
  line += ' ';
  AppendEscapedLogText(line, text);
  line += "\r\n";
  return line;
}

}  // namespace quorvel
