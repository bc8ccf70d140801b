/*
 * Builds the text of crash reports and keeps the crash log file. Reports are formatted line by
 * line, with free text indented and control characters replaced. The log is split back into
 * reports at each begin marker, which lets PlanCrashLogUpdate decide from the existing text
 * whether to skip a repeat, append, or rewrite the file keeping only the newest reports.
 * StoreCrashReport carries out that plan under an exclusive lock on the file. Attached files are
 * read up to a size limit, and their secret values are masked.
 */
#include "app/uCrashReportLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/Digest.h"
#include "platform/Strings.h"
#include "platform/UniqueFd.h"

namespace quorvel {
namespace {

// These words are matched as substrings of the lowered name, so names such as "SSLKeyFile" or
// "AuthToken" count as secret too.
constexpr std::string_view kSecretKeyWords[] = {"password", "passwd", "pwd", "secret", "passphrase", "key", "token"};
constexpr std::string_view kFingerprintLabel = "Fingerprint: ";
constexpr const char* kIndent = "  ";
constexpr size_t kReadChunkBytes = 64 * 1024;
// Another copy of the program may replace the file between our open and our lock.
constexpr int kStoreAttempts = 3;

std::string_view WithoutCarriageReturn(std::string_view line) {
  return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

// Calls visit for each line, without its "\n" and "\r".
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  // A last line without "\n" is still visited; empty text visits nothing, and a trailing "\n" adds
  // no empty last line.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    visit(WithoutCarriageReturn(text.substr(start, end - start)));
    start = end + 1;
  }
}

// Control characters other than tab would garble the log; they are shown as "?".
std::string Printable(std::string_view line) {
  std::string text(line);
  for (char& c : text)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) c = '?';
  return text;
}

// First line as is, the following ones indented, every line ended.
std::string IndentedContinuation(std::string_view text) {
  std::string out;
  bool first = true;
  ForEachLine(text, [&](std::string_view line) {
    if (!first) out += kIndent;
    out += Printable(line);
    out += '\n';
    first = false;
  });
  // Empty text still ends the label's line, so the next field starts on a line of its own.
  if (first) out += '\n';
  return out;
}

std::string RedactLine(std::string_view line) {
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::string(line);
  std::string name = Trim(line.substr(0, equals));
  // A name starting with "[" is a section line, not a key.
  if (!name.empty() && name.front() == '[') return std::string(line);
  // A key commented out still holds a real secret.
  while (!name.empty() && (name.front() == ';' || name.front() == '#')) name = Trim(std::string_view(name).substr(1));
  if (!IsSecretKeyName(name)) return std::string(line);
  // Everything up to and including "=" is kept and the whole value is replaced. Example: "
  // Password = abc" becomes "  Password =********".
  return std::string(line.substr(0, equals + 1)) + std::string(kRedactedValue);
}

std::string HexAddress(uintptr_t address) {
  // The buffer holds "0x", two hex digits per byte of an address and the terminator; zero padding
  // gives every address the same width, 18 characters when addresses are 8 bytes.
  char text[2 + 2 * sizeof(uintptr_t) + 1];
  std::snprintf(text, sizeof(text), "0x%0*jx", static_cast<int>(2 * sizeof(uintptr_t)),
                static_cast<uintmax_t>(address));
  return text;
}

bool ReadWhole(int fd, std::string& text) {
  char buffer[kReadChunkBytes];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof(buffer));
    // Interrupted reads are retried; end of file ends the loop with success.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) return true;
    text.append(buffer, static_cast<size_t>(count));
  }
}

bool WriteWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t count = ::write(fd, text.data(), text.size());
    if (count < 0 && errno == EINTR) continue;
    // A write of 0 bytes would loop forever, so it counts as a failure, like an error.
    if (count <= 0) return false;
    text.remove_prefix(static_cast<size_t>(count));
  }
  return true;
}

// The new file is complete on disk before it takes the old one's name.
bool ReplaceFile(const std::string& path, std::string_view content) {
  // The process id in the temporary name keeps copies of the program apart; any leftover file with
  // the same name is removed first, because O_EXCL refuses a file that already exists.
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) return false;
  // rename swaps the name in one step, so readers see either the old log or the complete new one;
  // on failure the temporary file is removed.
  if (!WriteWhole(fd.Get(), content) || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool SameFile(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  // Compares the device and inode of the open descriptor with those of whatever the path names
  // now; lstat keeps a symbolic link placed there from matching.
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

}  // namespace

std::string CrashKindName(TCrashKind kind) {
  switch (kind) {
    case TCrashKind::FatalSignal:
      return "Fatal signal";
    case TCrashKind::UncaughtException:
      return "Uncaught exception";
    case TCrashKind::HandledException:
      return "Handled exception";
    case TCrashKind::Freeze:
      return "Freeze";
  }
  // Reached only for a value outside the enumeration.
  return "Error";
}

bool IsSecretKeyName(std::string_view name) {
  const std::string lower = ToLowerAscii(name);
  return std::any_of(std::begin(kSecretKeyWords), std::end(kSecretKeyWords),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

std::string RedactSecrets(std::string_view iniText) {
  std::string out;
  out.reserve(iniText.size());
  ForEachLine(iniText, [&](std::string_view line) {
    out += RedactLine(line);
    out += '\n';
  });
  return out;
}

std::string CrashFingerprint(const TCrashReport& report) {
  // Time, process, thread, addresses and attachments are left out, so the same error in another
  // run, or at another load address, gives the same fingerprint.
  std::string identity = CrashKindName(report.Kind) + "\n" + report.Text + "\n";
  for (const auto& line : report.Stack) identity += line.Description + "\n";
  return platform::Sha1Hex(identity);
}

std::string FormatCrashReportHeader(const TCrashReport& report) {
  std::string text(kCrashReportBegin);
  text += "\nProgram: " + IndentedContinuation(report.Program);
  text += "Version: " + IndentedContinuation(report.Version);
  text += "Kind: " + CrashKindName(report.Kind) + "\n";
  return text;
}

std::string FormatCrashReportTrailer(const TCrashReport& report) {
  std::string text;
  for (const auto& attachment : report.Attachments) {
    text += "Attached file: " + IndentedContinuation(attachment.Path);
    if (!attachment.Problem.empty()) text += kIndent + ("(" + Printable(attachment.Problem) + ")\n");
    ForEachLine(attachment.Content, [&](std::string_view line) {
      text += kIndent;
      text += Printable(line);
      text += '\n';
    });
  }
  text += kCrashReportEnd;
  text += "\n\n";
  return text;
}

std::string FormatCrashReport(const TCrashReport& report, std::string_view fingerprint) {
  std::string text = FormatCrashReportHeader(report);
  text += "Time: " + IndentedContinuation(report.Time);
  text += "Process: " + std::to_string(report.ProcessId) + " (thread " + std::to_string(report.ThreadId) + ")\n";
  text += "Error: " + IndentedContinuation(report.Text);
  text += std::string(kFingerprintLabel) + std::string(fingerprint) + "\n";
  text += "Stack:\n";
  // The note, when there is one, comes before the frames, so a missing stack is explained where
  // the stack would be.
  if (!report.StackNote.empty()) text += kIndent + IndentedContinuation(report.StackNote);
  for (size_t i = 0; i < report.Stack.size(); ++i) {
    text += kIndent + ("#" + std::to_string(i)) + "  " + HexAddress(report.Stack[i].Address) + "  " +
            IndentedContinuation(report.Stack[i].Description);
  }
  return text + FormatCrashReportTrailer(report);
}

// Each line is kept with its own "\n", so the preamble followed by the reports gives back the
// input exactly.
std::vector<std::string> SplitCrashLog(std::string_view logText, std::string* preamble) {
  std::vector<std::string> reports;
  std::string before;
  size_t start = 0;
  while (start < logText.size()) {
    size_t end = logText.find('\n', start);
    end = end == std::string_view::npos ? logText.size() : end + 1;
    const std::string_view line = logText.substr(start, end - start);
    std::string_view bare = line;
    if (!bare.empty() && bare.back() == '\n') bare.remove_suffix(1);
    // A begin marker, with or without "\r", opens a new report; every line up to the next marker
    // belongs to it.
    if (WithoutCarriageReturn(bare) == kCrashReportBegin) reports.emplace_back();
    (reports.empty() ? before : reports.back()) += line;
    start = end;
  }
  if (preamble != nullptr) *preamble = std::move(before);
  return reports;
}

std::string ReportFingerprint(std::string_view reportText) {
  std::string fingerprint;
  ForEachLine(reportText, [&](std::string_view line) {
    // Only the first Fingerprint line counts, and it must start at the beginning of the line;
    // indented message or attachment lines cannot match.
    if (fingerprint.empty() && line.starts_with(kFingerprintLabel)) fingerprint = Trim(line.substr(kFingerprintLabel.size()));
  });
  return fingerprint;
}

TCrashLogUpdate PlanCrashLogUpdate(std::string_view existingLog, std::string_view report, std::string_view fingerprint,
                                   const TCrashLogPolicy& policy) {
  using TAction = TCrashLogUpdate::TAction;
  std::string preamble;
  std::vector<std::string> reports = SplitCrashLog(existingLog, &preamble);
  // An empty fingerprint is never treated as a repeat.
  if (policy.NoDuplicates && !fingerprint.empty()) {
    for (const auto& old : reports)
      if (ReportFingerprint(old) == fingerprint) return {TAction::Skip, {}};
  }
  if (!policy.AppendLogs) return {TAction::Replace, std::string(report)};
  // ErrorsCount below 1 still keeps the new report.
  const size_t keep = static_cast<size_t>(std::max(policy.ErrorsCount, 1));
  // While there is room, the report is only appended, with a line end added first if the file
  // lacks one.
  if (reports.size() < keep) {
    const bool needsLineEnd = !existingLog.empty() && existingLog.back() != '\n';
    return {TAction::Append, (needsLineEnd ? "\n" : "") + std::string(report)};
  }
  std::string content = preamble;
  if (!content.empty() && content.back() != '\n') content += '\n';
  // Otherwise the file is rewritten as the preamble, the newest keep-1 reports and the new one.
  // Example: ErrorsCount 3 with 5 old reports starts at index 5-2=3, so reports 3 and 4 stay; with
  // a keep of 1, no old report stays.
  for (size_t i = reports.size() - (keep - 1); i < reports.size(); ++i) {
    content += reports[i];
    if (content.back() != '\n') content += '\n';
  }
  content += report;
  return {TAction::Replace, std::move(content)};
}

TCrashStoreResult StoreCrashReport(const std::string& path, std::string_view report, std::string_view fingerprint,
                                   const TCrashLogPolicy& policy) {
  using TAction = TCrashLogUpdate::TAction;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ignored;
  // Folder creation failures are ignored; the open below then fails and reports them.
  if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
  for (int attempt = 0; attempt < kStoreAttempts; ++attempt) {
    // Reading starts at offset 0 of the fresh descriptor, while O_APPEND sends appended text to
    // the end, so one descriptor serves both steps.
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.Valid()) return TCrashStoreResult::Failed;
    // Waits for any lock held by another copy; only an interrupted wait is retried.
    while (::flock(fd.Get(), LOCK_EX) != 0) {
      if (errno != EINTR) return TCrashStoreResult::Failed;
    }
    // If the path now names a different file, the lock protects nothing, so the file is opened and
    // locked again.
    if (!SameFile(fd.Get(), path)) continue;
    std::string existing;
    if (!ReadWhole(fd.Get(), existing)) return TCrashStoreResult::Failed;
    const TCrashLogUpdate update = PlanCrashLogUpdate(existing, report, fingerprint, policy);
    switch (update.Action) {
      case TAction::Skip:
        return TCrashStoreResult::Duplicate;
      case TAction::Append:
        return WriteWhole(fd.Get(), update.Content) ? TCrashStoreResult::Written : TCrashStoreResult::Failed;
      case TAction::Replace:
        // The new file is written while the lock on the old one is still held; a copy waiting on
        // the old file then finds that the path names another file.
        return ReplaceFile(path, update.Content) ? TCrashStoreResult::Written : TCrashStoreResult::Failed;
    }
  }
  return TCrashStoreResult::Failed;
}

TCrashAttachment ReadCrashAttachment(const std::string& path) {
  TCrashAttachment attachment;
  attachment.Path = path;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    attachment.Problem = std::string("not readable: ") + std::strerror(errno);
    return attachment;
  }
  // One byte beyond the limit is read, so that a file of exactly kMaxAttachmentBytes can be told
  // apart from a longer one.
  std::string content(kMaxAttachmentBytes + 1, '\0');
  size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t count = ::read(fd.Get(), content.data() + filled, content.size() - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      attachment.Problem = std::string("read error: ") + std::strerror(errno);
      break;
    }
    if (count == 0) break;
    filled += static_cast<size_t>(count);
  }
  if (filled > kMaxAttachmentBytes) {
    filled = kMaxAttachmentBytes;
    attachment.Problem = "cut after " + std::to_string(kMaxAttachmentBytes) + " bytes";
  }
  content.resize(filled);
  // Secrets are masked after the cut; a line cut in the middle is treated as the last line.
  attachment.Content = RedactSecrets(content);
  return attachment;
}

}  // namespace quorvel
