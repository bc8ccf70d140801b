#pragma once
// The project's HSQLDB database server on Java: started on the project's data folder (copied to
// the hard disk unless it runs in place), on a port applications find in QUORVEL_HSQLDB_PORT, and
// counted as started once it accepts connections. At the end it is asked to shut down with its
// own tool, then signalled, then killed.
#include <string>

#include "services/core/uDataFolderPreparation.h"
#include "services/core/uQuorvelService.h"
#include "services/core/uQuorvelUtily.h"

namespace quorvel {

struct THSQLDBSection;

class THSQLDBService : public TQuorvelService {
 public:
  explicit THSQLDBService(TQuorvelServiceList& owner);
  ~THSQLDBService() override;
  std::string ClassName() const override { return "THSQLDBService"; }
  bool Start() override;
  void Stop() override;
  void CheckSettings(TSettingsCheck& check) const override;

  int Port() const { return port_; }

 private:
  const THSQLDBSection& Settings() const;
  std::string Parameters(const std::string& dataFolder) const;
  void SetEngineEnvironment() const;
  void ShutDownEngine();

  TExecAndWaitThread engine_;
  TDataFolderPreparation data_;
  int port_ = -1;
  std::string javaHome_;
  std::string javaProgram_;
  std::string hsqlHome_;
  std::string jar_;
  std::string dataFolder_;
};

// The server's jar: <home>/lib/hsqldb.jar, or the system's HSQLDB 1.8 when home is empty.
std::string HSQLDBJarIn(const std::string& home);

}  // namespace quorvel
