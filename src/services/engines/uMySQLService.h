#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TMySQLService : public TUnbuiltService {
 public:
  explicit TMySQLService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("MySQL", "Start")) {}
  std::string ClassName() const override { return "TMySQLService"; }
};

}  // namespace quorvel
