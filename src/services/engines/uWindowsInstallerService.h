#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TWindowsInstallerService : public TUnbuiltService {
 public:
  explicit TWindowsInstallerService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("WindowsInstaller", "Install")) {}
  std::string ClassName() const override { return "TWindowsInstallerService"; }
};

}  // namespace quorvel
