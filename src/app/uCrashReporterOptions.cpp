// From the [ExceptionLog] section to the crash reporter's options.
#include "app/uCrashReporter.h"
#include "config/uIniExceptionLogSection.h"

namespace quorvel {

// Copies the section field by field. Freeze.Timeout is read as whole seconds, so 90 becomes 90000
// ms with no rounding. Save.OutputPath stays as written, for ApplyOptions to expand.
TCrashReporterOptions OptionsFromIni(const TExceptionLogSection& section) {
  TCrashReporterOptions options;
  options.FreezeActivate = section.FreezeActivate;
  options.FreezeTimeout = std::chrono::seconds(section.FreezeTimeout);
  options.FreezeMessage = section.FreezeMessage;
  options.FileOptionsAppendLogs = section.FileOptionsAppendLogs;
  options.FileOptionsAttachScreenshot = section.FileOptionsAttachScreenshot;
  options.FileOptionsSendEntireLog = section.FileOptionsSendEntireLog;
  options.EmailOptions = section.EmailOptions;
  options.EmailAddress = section.EmailAddress;
  options.EmailSubject = section.EmailSubject;
  options.EmailMessage = section.EmailMessage;
  options.SMTPFrom = section.SMTPFrom;
  options.SMTPPort = section.SMTPPort;
  options.SMTPHost = section.SMTPHost;
  options.SMTPUserID = section.SMTPUserID;
  options.SMTPPassword = section.SMTPPassword;
  options.SaveLogFile = section.SaveLogFile;
  options.SaveErrorsCount = section.SaveErrorsCount;
  options.SaveOutputPath = section.SaveOutputPath;
  options.DuplicateMode = section.DuplicateHandlingMode();
  // Terminate.ShowButton is handed to the same setting first and then overwritten, so only
  // Terminate.Operation counts.
  options.TerminateOperation = section.TerminateOperation;
  options.TerminateCount = section.TerminateCount;
  return options;
}

// Converts the section first, so both overloads share one path: expansion with expand and the "\"
// to "/" step happen only in the options overload.
void TCrashReporter::ApplyOptions(const TExceptionLogSection& section, const TExpandFunction& expand) {
  ApplyOptions(OptionsFromIni(section), expand);
}

}  // namespace quorvel
