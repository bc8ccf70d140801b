#pragma once
// The project's Tomcat: the system's server (CATALINA_HOME) run on a private instance made from
// the project's own (see uTomcatBase.h), on a port the project's pages find in
// QUORVEL_TOMCAT_PORT, counted as started once it listens, and stopped through that same private
// instance: its own stop command first, then a polite signal, then a kill.
#include <string>

#include "services/core/uQuorvelService.h"
#include "services/core/uQuorvelUtily.h"

namespace quorvel {

struct TTomcatSection;

class TTomcatService : public TQuorvelService {
 public:
  explicit TTomcatService(TQuorvelServiceList& owner);
  ~TTomcatService() override;
  std::string ClassName() const override { return "TTomcatService"; }
  bool Start() override;
  void Stop() override;
  void CheckSettings(TSettingsCheck& check) const override;

  int Port() const { return port_; }
  const std::string& PrivateBase() const { return base_; }

 private:
  const TTomcatSection& Settings() const;
  void SetEngineEnvironment() const;
  // The engine's own words: its output, else the end of its log.
  std::string EngineWords() const;
  void ShutDownEngine();
  void Forget();

  TExecAndWaitThread engine_;
  int port_ = -1;
  int shutdownPort_ = -1;
  std::string javaHome_;
  std::string home_;
  std::string base_;  // the private instance this run started with
  std::string program_;
};

// What catalina.sh is given: "run" stands for "start", whose server leaves the script at once
// (the watcher would take that for the end of the server); empty means "run".
std::string TomcatStartCommand(const std::string& configured);

}  // namespace quorvel
