#pragma once
// [ExceptionLog]: settings handed to the crash reporter. Start is consulted at every exception,
// the rest once during start-up.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/uIniDocument.h"

namespace quorvel {

// Where crash reports are sent when no project names its own address; deliberately not a
// reachable mailbox.
inline constexpr std::string_view kDefaultSupportAddress = "support@quorvel.invalid";

struct TExceptionLogSection {
  static constexpr std::string_view kSectionName = "ExceptionLog";

  bool Start = true;
  bool FreezeActivate = true;
  int32_t FreezeTimeout = 60;  // seconds
  std::string FreezeMessage = "The applications seems to be frozen.";
  bool FileOptionsAppendLogs = true;
  bool FileOptionsAttachScreenshot = true;
  bool FileOptionsSendEntireLog = true;
  int32_t EmailOptions = 1;
  std::string EmailAddress = std::string(kDefaultSupportAddress);
  std::string EmailSubject = "Quorvel log report";
  std::string EmailMessage =
      "This is an automatic message sent from Quorvel and contains all the logs of the generated error.\r\n\r\n"
      "Sincerely,\r\nQuorvel Bugtracking System";
  std::string SMTPFrom = std::string(kDefaultSupportAddress);
  uint16_t SMTPPort = 25;
  std::string SMTPHost;
  std::string SMTPUserID;
  std::string SMTPPassword;
  bool SaveLogFile = false;
  int32_t SaveErrorsCount = 32;
  std::string SaveOutputPath = "##TEMP##\\quorvel.log";  // variables expanded when applied
  bool LogOptionsNoDuplicates = false;
  bool LogOptionsReproduceText = false;
  bool TerminateShowButton = true;
  int32_t TerminateOperation = 0;
  int32_t TerminateCount = 3;

  void Read(const TIniDocument& document);
  // The duplicate-handling mode made of the two LogOptions keys: both 3, NoDuplicates only 1,
  // ReproduceText only 2, neither 0.
  int32_t DuplicateHandlingMode() const;
};

}  // namespace quorvel
