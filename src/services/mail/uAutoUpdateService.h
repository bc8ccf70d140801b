#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TAutoUpdateService : public TUnbuiltService {
 public:
  explicit TAutoUpdateService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("AutoUpdate", "Start")) {}
  std::string ClassName() const override { return "TAutoUpdateService"; }
};

}  // namespace quorvel
