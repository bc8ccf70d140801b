#pragma once
// A JBoss-shaped project: the server kept in the project's folder (bin/run.sh beside the rest of
// its installation), started through its own script, optionally from a copy on the hard disk, and
// stopped with its own bin/shutdown.sh. This system has no JBoss of its own: a project that ships
// none gets the failure and the log names what is missing.
#include <string>

#include "services/core/uDataFolderPreparation.h"
#include "services/core/uQuorvelService.h"
#include "services/core/uQuorvelUtily.h"

namespace quorvel {

struct TJBossSection;

class TJBossService : public TQuorvelService {
 public:
  explicit TJBossService(TQuorvelServiceList& owner);
  ~TJBossService() override;
  std::string ClassName() const override { return "TJBossService"; }
  bool Start() override;
  void Stop() override;

 private:
  const TJBossSection& Settings() const;
  void SetEngineEnvironment() const;

  TExecAndWaitThread engine_;
  TDataFolderPreparation copy_;
  std::string javaHome_;
  std::string home_;
};

}  // namespace quorvel
