#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TActiveXService : public TUnbuiltService {
 public:
  explicit TActiveXService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByValue("Main", "ActiveX")) {}
  std::string ClassName() const override { return "TActiveXService"; }
};

}  // namespace quorvel
