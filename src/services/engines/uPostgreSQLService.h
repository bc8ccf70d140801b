#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TPostgreSQLService : public TUnbuiltService {
 public:
  explicit TPostgreSQLService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("PostgreSQL", "Start")) {}
  std::string ClassName() const override { return "TPostgreSQLService"; }
};

}  // namespace quorvel
