#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TASPNETServerService : public TUnbuiltService {
 public:
  explicit TASPNETServerService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("ASPNetServer", "Start")) {}
  std::string ClassName() const override { return "TASPNETServerService"; }
};

}  // namespace quorvel
