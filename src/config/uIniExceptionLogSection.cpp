/*
 * Reads the exception-log settings, written as dotted keys such as "SMTP.Port", into flat fields,
 * each defaulting to its current value. Two values are converted on the way in: the SMTP port is
 * range-checked, and "<EOL>" markers in the email message become CR LF. DuplicateHandlingMode
 * later packs the two LogOptions flags into one number.
 */
#include "config/uIniExceptionLogSection.h"

#include <limits>

#include "config/uIniValues.h"
#include "platform/Strings.h"

namespace quorvel {
namespace {

// A port outside 0..65535 cannot be meant; it is treated like any other value that does not
// convert and leaves the default.
uint16_t ReadIniPort(const TIniDocument& document, std::string_view section, std::string_view key,
                     uint16_t defaultValue) {
  // The current port is passed as the default, so an absent or non-numeric key keeps it.
  int32_t value = ReadIniInteger(document, section, key, defaultValue);
  // For example, 70000 or -1 leaves the default port unchanged.
  if (value < 0 || value > std::numeric_limits<uint16_t>::max()) return defaultValue;
  return static_cast<uint16_t>(value);
}

}  // namespace

void TExceptionLogSection::Read(const TIniDocument& document) {
  const std::string_view s = kSectionName;
  Start = ReadIniBool(document, s, "Start", Start);
  FreezeActivate = ReadIniBool(document, s, "Freeze.Activate", FreezeActivate);
  FreezeTimeout = ReadIniInteger(document, s, "Freeze.Timeout", FreezeTimeout);
  FreezeMessage = ReadIniString(document, s, "Freeze.Message", FreezeMessage);
  FileOptionsAppendLogs = ReadIniBool(document, s, "FileOptions.AppendLogs", FileOptionsAppendLogs);
  FileOptionsAttachScreenshot = ReadIniBool(document, s, "FileOptions.AttachScreenshot", FileOptionsAttachScreenshot);
  FileOptionsSendEntireLog = ReadIniBool(document, s, "FileOptions.SendEntireLog", FileOptionsSendEntireLog);
  EmailOptions = ReadIniInteger(document, s, "Email.Options", EmailOptions);
  EmailAddress = ReadIniString(document, s, "Email.Address", EmailAddress);
  EmailSubject = ReadIniString(document, s, "Email.Subject", EmailSubject);
  // Lets a one-line INI value carry a multi-line message body.
  EmailMessage = ReplaceAllNoCase(ReadIniString(document, s, "Email.Message", EmailMessage), "<EOL>", "\r\n");
  SMTPFrom = ReadIniString(document, s, "SMTP.From", SMTPFrom);
  // 0 passes the range check and is stored as is.
  SMTPPort = ReadIniPort(document, s, "SMTP.Port", SMTPPort);
  SMTPHost = ReadIniString(document, s, "SMTP.Host", SMTPHost);
  SMTPUserID = ReadIniString(document, s, "SMTP.UserID", SMTPUserID);
  SMTPPassword = ReadIniString(document, s, "SMTP.Password", SMTPPassword);
  SaveLogFile = ReadIniBool(document, s, "Save.LogFile", SaveLogFile);
  SaveErrorsCount = ReadIniInteger(document, s, "Save.ErrorsCount", SaveErrorsCount);
  SaveOutputPath = ReadIniString(document, s, "Save.OutputPath", SaveOutputPath);
  LogOptionsNoDuplicates = ReadIniBool(document, s, "LogOptions.NoDuplicates", LogOptionsNoDuplicates);
  LogOptionsReproduceText = ReadIniBool(document, s, "LogOptions.ReproduceText", LogOptionsReproduceText);
  TerminateShowButton = ReadIniBool(document, s, "Terminate.ShowButton", TerminateShowButton);
  TerminateOperation = ReadIniInteger(document, s, "Terminate.Operation", TerminateOperation);
  TerminateCount = ReadIniInteger(document, s, "Terminate.Count", TerminateCount);
}

// NoDuplicates adds 1 and ReproduceText adds 2: both flags give 3, ReproduceText alone gives 2,
// and neither gives 0.
int32_t TExceptionLogSection::DuplicateHandlingMode() const {
  return (LogOptionsNoDuplicates ? 1 : 0) + (LogOptionsReproduceText ? 2 : 0);
}

}  // namespace quorvel
