#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TEnvVarsService : public TUnbuiltService {
 public:
  explicit TEnvVarsService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedAlways(), TUnbuiltNotice::LogOnly) {}
  std::string ClassName() const override { return "TEnvVarsService"; }
};

}  // namespace quorvel
