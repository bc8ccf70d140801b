#pragma once
// The project's Firebird server. Its engine folder (the configuration files and the project's
// security database) and its data folder are copied to the hard disk unless it runs in place. Each
// run gets a private root of its own (FIREBIRD) holding the configuration with the port and the
// variables filled in: the project's files are never written. The server runs in the foreground,
// watched, on 127.0.0.1 unless the project names another address, and counts as started once it
// answers as Firebird. At the end it is asked to stop with SIGTERM, its own way to shut down, and
// killed only when it has not ended after ShutDownTimeout. With UseEmbedded no server runs: the
// folders are prepared and published for the application's embedded engine.
#include <string>

#include "services/core/uDataFolderPreparation.h"
#include "services/core/uQuorvelService.h"
#include "services/core/uQuorvelUtily.h"

namespace quorvel {

struct TFirebirdSection;

class TFirebirdService : public TQuorvelService {
 public:
  explicit TFirebirdService(TQuorvelServiceList& owner);
  ~TFirebirdService() override;
  std::string ClassName() const override { return "TFirebirdService"; }
  bool Start() override;
  void Stop() override;

  int Port() const { return port_; }

 private:
  const TFirebirdSection& Settings() const;
  // The engine and data folders, copied when the project says so. False when the user gave up
  // choosing a destination; ok false when the start cannot go on (the reason was shown).
  bool PrepareFolders(bool& ok);
  std::string ServerProgram() const;
  // This run's root: the configuration prepared from the engine folder's templates.
  bool MakeRunFolder();
  // Names in configuration the security database the server uses; toMake is set when it must be
  // made first (the project ships none).
  bool PrepareSecurityDatabase(std::string& configuration, std::string& toMake);
  bool MakeSecurityDatabase(const std::string& path);
  bool WaitUntilReady();
  void ShutDownEngine(bool projectStopsIt);
  void RemoveRunFolder();
  void RemoveRunFoldersLeftBehind();
  std::string RunFolderPrefix() const;
  void ReportStartFailure(const std::string& reason);

  TExecAndWaitThread engine_;
  TDataFolderPreparation data_;
  TDataFolderPreparation engineCopy_;
  int port_ = -1;
  std::string engineFolder_;  // the project's engine folder as it runs (shipped or our copy); may be empty
  bool engineIsOurCopy_ = false;
  std::string dataFolder_;
  std::string program_;
  std::string runFolder_;  // this run's private root
  std::string probeAddress_;
};

}  // namespace quorvel
