#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TZopeService : public TUnbuiltService {
 public:
  explicit TZopeService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("Zope", "Start")) {}
  std::string ClassName() const override { return "TZopeService"; }
};

}  // namespace quorvel
