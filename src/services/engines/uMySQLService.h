#pragma once
// The project's database server: MariaDB on this system, started on the project's data folder
// (made when the project ships none, copied to the hard disk when it says so), on a free port
// that applications find in QUORVEL_MYSQL_PORT, and counted as started only once it accepts
// connections. At the end it is stopped with its administration tool, or politely by signal.
#include <string>

#include "services/core/uDataFolderPreparation.h"
#include "services/core/uQuorvelService.h"
#include "services/core/uQuorvelUtily.h"

namespace quorvel {

struct TMySQLSection;

class TMySQLService : public TQuorvelService {
 public:
  explicit TMySQLService(TQuorvelServiceList& owner);
  ~TMySQLService() override;
  std::string ClassName() const override { return "TMySQLService"; }
  bool Start() override;
  void Stop() override;
  void CheckSettings(TSettingsCheck& check) const override;

  int Port() const { return port_; }
  const std::string& DataFolder() const { return data_.DataFolder; }

 private:
  const TMySQLSection& Settings() const;
  // False when the folder could not be made (the reason was shown).
  bool MakeDataFolderIfMissing(const std::string& folder);
  std::string Parameters(const std::string& dataFolder) const;
  // Waits until the server greets a client; false (reason shown) when it ended or never did.
  bool WaitUntilReady();
  void ReportStartFailure(const std::string& reason);
  void NoteRecovery();
  void ShutDownEngine();
  void ExportVariable(const std::string& name, const std::string& value);

  TExecAndWaitThread engine_;
  TDataFolderPreparation data_;
  int port_ = -1;
  std::string enginePath_;
  std::string baseFolder_;
  std::string socketPath_;
  std::string errorLogPath_;
  uintmax_t errorLogStart_ = 0;  // where this run's lines begin in the error log
};

}  // namespace quorvel
