#pragma once
// The spine of the program: owns the configuration, the catalogue, the log and the service list,
// runs the whole start-up on the main thread and the stop sequence at exit.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/uLogFile.h"
#include "app/uServiceCreation.h"
#include "config/uLangMessages.h"
#include "config/uQuorvelHTTPIni.h"
#include "platform/SingleInstance.h"
#include "platform/UniqueFd.h"
#include "services/core/uQuorvelService.h"

namespace quorvel {

// Names of the PID file's lines, in file order; each is written once with the QUORVEL_ prefix
// and once more with PRODUCT_.
extern const char* const kPidFileVariables[16];

class TQuorvelServer {
 public:
  // creationTable: the services to create; the program's fixed table unless a test gives its own.
  explicit TQuorvelServer(std::vector<std::string> arguments,
                          std::vector<TServiceFactory> creationTable = ServiceCreationTable());
  ~TQuorvelServer();
  TQuorvelServer(const TQuorvelServer&) = delete;
  TQuorvelServer& operator=(const TQuorvelServer&) = delete;

  // True when the program is running; false when it has ended itself.
  bool StartUp();
  // Ends the start-up with its reason shown (a box, stderr headless) and exit code 1: for what
  // the system refuses (a folder, the lock file), which no step can work around.
  bool FailStartUp(const std::string& reason);
  // Safe to call more than once.
  void Shutdown();
  void TerminateApp();
  void LogEvent(const void* sender, uint8_t level, const std::string& text);
  // A message from another running copy ("OpenHomePageMessage" with its project id, "QuitQuorvelMessage").
  void HandleAppMessage(const std::string& message, const std::string& argument);
  void ShowHomePage();
  bool GetDriveLocked();
  void SetDriveLocked(bool value);
  void ShowAbout();

  // The PID file's text for the current variables.
  std::string PidFileContent() const;
  int ExitCode() const { return exitCode_; }

  std::unique_ptr<TQuorvelServiceList> Services;
  THTTPIni Ini;
  TLangMessages Messages;
  TLogFile LogFile;
  bool Started = false;
  bool ShowMainWarnings = true;
  std::string PidFileName;
  platform::UniqueFd PidStream;

 private:
  enum class Outcome { Running, Ended, Failed };

  bool Fail(int exitCode);
  bool RunStartUpSteps();
  void Show(const std::string& text, bool localizedButtons = true);
  bool LoadMessages();
  bool CheckNetworkStack();
  bool CheckSystemClass();
  bool CheckDriveType();
  bool TakeSingleInstanceLock();
  void ApplyEnvVars();
  void WritePidFile();
  void RemovePidFile();
  std::string ProgramIniPath() const;

  std::vector<std::string> arguments_;
  std::vector<TServiceFactory> creationTable_;
  std::string iniPath_;
  std::optional<platform::SingleInstanceLock> instanceLock_;
  int exitCode_ = 0;
  bool terminating_ = false;
};

}  // namespace quorvel
