#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TOracleXEService : public TUnbuiltService {
 public:
  explicit TOracleXEService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedBySection("OracleXE")) {}
  std::string ClassName() const override { return "TOracleXEService"; }
};

}  // namespace quorvel
