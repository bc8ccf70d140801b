#pragma once
// The project's PostgreSQL server, started on the project's data folder (made with initdb when
// the project ships none, copied to the hard disk unless it runs in place), on the port that
// applications find in QUORVEL_POSTGRESQL_PORT, and counted as started only once it takes
// sessions. At the end it is stopped with pg_ctl's fast mode, then by signal.
#include <string>

#include "services/core/uDataFolderPreparation.h"
#include "services/core/uQuorvelService.h"
#include "services/core/uQuorvelUtily.h"

namespace quorvel {

struct TPostgreSQLSection;

class TPostgreSQLService : public TQuorvelService {
 public:
  explicit TPostgreSQLService(TQuorvelServiceList& owner);
  ~TPostgreSQLService() override;
  std::string ClassName() const override { return "TPostgreSQLService"; }
  bool Start() override;
  void Stop() override;
  void CheckSettings(TSettingsCheck& check) const override;

  int Port() const { return port_; }
  const std::string& DataFolder() const { return data_.DataFolder; }

 private:
  const TPostgreSQLSection& Settings() const;
  // False when the folder could not be made or is unusable (the reason was shown).
  bool MakeDataFolderIfMissing(const std::string& folder);
  bool MakeDataFolderPrivate(const std::string& folder);
  // lock: the data folder's postmaster.pid or the socket's lock file.
  void RemoveLockOfADeadServer(const std::string& lock);
  std::vector<std::string> Arguments(const std::string& dataFolder) const;
  bool WaitUntilReady();
  // The server's own words on why it ended at once.
  std::string EngineWords() const;
  void ReportStartFailure(const std::string& reason);
  void ShutDownEngine();
  void ExportVariable(const std::string& name, const std::string& value);

  TExecAndWaitThread engine_;
  TDataFolderPreparation data_;
  int port_ = -1;
  std::string engineFolder_;  // with trailing delimiter
  std::string program_;
  std::string socketFolder_;
  std::string logPath_;
  uintmax_t logStart_ = 0;  // where this run's lines begin in the server's log
};

}  // namespace quorvel
