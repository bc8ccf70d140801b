#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TDirectoriesService : public TUnbuiltService {
 public:
  explicit TDirectoriesService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedBySection("Directory0")) {}
  std::string ClassName() const override { return "TDirectoriesService"; }
};

}  // namespace quorvel
