#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TSplashScreenService : public TUnbuiltService {
 public:
  explicit TSplashScreenService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByAnySection({"SplashScreen", "SplashScreens"})) {}
  std::string ClassName() const override { return "TSplashScreenService"; }
  // No splash window exists in this build, so there is nothing to close at either moment.
  void StartupComplete() {}
  void ShutdownComplete() {}
};

}  // namespace quorvel
