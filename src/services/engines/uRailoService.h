#pragma once
// A Railo-shaped project: a CFML engine kept in the project's folder and started directly on Java
// with the project's own command line, its server configuration prepared from the project's
// template with the chosen port in a private file of this run. This system has no Railo of its
// own: the failure of a project that ships none carries Java's own words.
#include <string>

#include "services/core/uQuorvelService.h"
#include "services/core/uQuorvelUtily.h"

namespace quorvel {

struct TRailoSection;

class TRailoService : public TQuorvelService {
 public:
  explicit TRailoService(TQuorvelServiceList& owner);
  ~TRailoService() override;
  std::string ClassName() const override { return "TRailoService"; }
  bool Start() override;
  void Stop() override;

  const std::string& ConfigFile() const { return configFile_; }

 private:
  const TRailoSection& Settings() const;
  void SetEngineEnvironment() const;
  void RemoveConfigFile();

  TExecAndWaitThread engine_;
  int port_ = -1;
  std::string javaHome_;
  std::string javaProgram_;
  std::string home_;
  std::string configFile_;  // this run's prepared configuration
};

// The template's text with every ##QUORVEL_RAILO_PORT## and ##PRODUCT_RAILO_PORT## (exactly so
// written) replaced by port.
std::string RailoConfigText(std::string text, int port);

}  // namespace quorvel
