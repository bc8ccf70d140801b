#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TWorkAroundService : public TUnbuiltService {
 public:
  explicit TWorkAroundService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedAlways(), TUnbuiltNotice::LogOnly) {}
  std::string ClassName() const override { return "TWorkAroundService"; }
};

}  // namespace quorvel
