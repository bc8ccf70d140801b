#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TLockCDService : public TUnbuiltService {
 public:
  explicit TLockCDService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("Main", "LockCD")) {}
  std::string ClassName() const override { return "TLockCDService"; }
  // No drive is ever locked by this build.
  bool DriveLocked() const { return false; }
  void SetDriveLocked(bool) {}
};

}  // namespace quorvel
