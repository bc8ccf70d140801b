#pragma once
// The crash log: the text of one report, how the file of reports is kept (a bounded number of
// reports, optionally no repeats) and how secrets are kept out of the files attached to reports.
//
// A report starts with kCrashReportBegin on a line of its own and ends with kCrashReportEnd.
// Every line of free text inside a report (messages, attached files) is indented, so nothing a
// message or a configuration file contains can pass for the start of another report.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

inline constexpr std::string_view kCrashReportBegin = "===== Quorvel crash report =====";
inline constexpr std::string_view kCrashReportEnd = "===== end of report =====";
inline constexpr std::string_view kRedactedValue = "********";
// An attached file is cut after this many bytes.
inline constexpr size_t kMaxAttachmentBytes = 256 * 1024;

enum class TCrashKind { FatalSignal, UncaughtException, HandledException, Freeze };
std::string CrashKindName(TCrashKind kind);

struct TCrashStackLine {
  uintptr_t Address = 0;
  std::string Description;  // function and module, free of load addresses
};

struct TCrashAttachment {
  std::string Path;
  std::string Content;  // secrets already replaced
  std::string Problem;  // why Content is missing or cut; "" when complete
};

struct TCrashReport {
  std::string Program;
  std::string Version;
  TCrashKind Kind = TCrashKind::FatalSignal;
  std::string Time;
  long ProcessId = 0;
  long ThreadId = 0;
  std::string Text;
  std::vector<TCrashStackLine> Stack;  // innermost first
  std::string StackNote;               // why the stack is missing, "" otherwise
  std::vector<TCrashAttachment> Attachments;
};

// Keys that hold passwords or other secrets: their names contain password, passwd, pwd, secret,
// passphrase, key or token, in any letter case.
bool IsSecretKeyName(std::string_view name);
// Configuration text with the value of every secret key replaced by kRedactedValue, commented-out
// keys included. Lines end with "\n".
std::string RedactSecrets(std::string_view iniText);

// Identifies the same error in the same place: the kind, the text and the stack descriptions.
std::string CrashFingerprint(const TCrashReport& report);

// The whole report; Header + the lines from "Time:" to the stack + Trailer.
std::string FormatCrashReport(const TCrashReport& report, std::string_view fingerprint);
std::string FormatCrashReportHeader(const TCrashReport& report);
std::string FormatCrashReportTrailer(const TCrashReport& report);

// The reports of a crash log, each with its line ends; text before the first report (from
// another program) goes to preamble.
std::vector<std::string> SplitCrashLog(std::string_view logText, std::string* preamble = nullptr);
// The "Fingerprint:" value of one report, "" when it has none.
std::string ReportFingerprint(std::string_view reportText);

struct TCrashLogPolicy {
  bool AppendLogs = true;   // false: each report replaces the file
  int ErrorsCount = 32;     // reports kept, the new one included; below 1 counts as 1
  bool NoDuplicates = false;
};

struct TCrashLogUpdate {
  enum class TAction { Skip, Append, Replace };
  TAction Action = TAction::Append;
  std::string Content;  // what to append, or the whole new file
};

TCrashLogUpdate PlanCrashLogUpdate(std::string_view existingLog, std::string_view report, std::string_view fingerprint,
                                   const TCrashLogPolicy& policy);

enum class TCrashStoreResult { Written, Duplicate, Failed };

// Adds a report to the crash log at path (created with mode 0600, folders as needed), under an
// exclusive lock so that several copies of the program can share one log.
TCrashStoreResult StoreCrashReport(const std::string& path, std::string_view report, std::string_view fingerprint,
                                   const TCrashLogPolicy& policy);

// The file as it travels with a report: secrets replaced, cut after kMaxAttachmentBytes.
TCrashAttachment ReadCrashAttachment(const std::string& path);

}  // namespace quorvel
