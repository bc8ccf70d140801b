#include "app/uLogFile.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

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
  if (byte(i) == 0xC2 && i + 1 < text.size() && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) {
    codePoint = byte(i + 1);
    return 2;
  }
  if (byte(i) == 0xE2 && i + 2 < text.size() && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
    codePoint = 0x2000 | (byte(i + 2) - 0x80);
    return 3;
  }
  return 0;
}

}  // namespace

TLogFile::~TLogFile() { Close(); }

void TLogFile::Open() noexcept {
  try {
    std::lock_guard<std::mutex> guard(Lock);
    Stream.Reset();
    if (FileName.empty()) return;
    std::filesystem::path folder = std::filesystem::path(FileName).parent_path();
    if (!folder.empty()) {
      std::error_code error;
      std::filesystem::create_directories(folder, error);
      if (error) return;
    }
    Stream = platform::OpenDenyWrite(FileName, platform::DenyWriteMode::Append);
  } catch (...) {
    // Logging is simply off for this run.
  }
}

void TLogFile::Write(std::string_view text) noexcept {
  try {
    std::lock_guard<std::mutex> guard(Lock);
    if (text.empty() || !Stream.Valid()) return;
    while (!text.empty()) {
      ssize_t written = ::write(Stream.Get(), text.data(), text.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;  // disk full, medium gone: the rest of this text is lost
      text.remove_prefix(static_cast<size_t>(written));
    }
  } catch (...) {
  }
}

void TLogFile::Close() noexcept {
  try {
    std::lock_guard<std::mutex> guard(Lock);
    Stream.Reset();
  } catch (...) {
  }
}

bool TLogFile::IsOpen() const {
  std::lock_guard<std::mutex> guard(Lock);
  return Stream.Valid();
}

std::string EscapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned codePoint = 0;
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
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

std::string FormatLogLine(std::chrono::system_clock::time_point moment, std::string_view text) {
  return FormatLogLine(moment, text, platform::TimeLocale::Session());
}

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
  line += EscapeLogText(text);
  line += "\r\n";
  return line;
}

}  // namespace quorvel
