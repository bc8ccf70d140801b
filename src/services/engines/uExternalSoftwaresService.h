#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TExternalSoftwaresService : public TUnbuiltService {
 public:
  explicit TExternalSoftwaresService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedBySection("ShellExec0")) {}
  std::string ClassName() const override { return "TExternalSoftwaresService"; }
};

}  // namespace quorvel
