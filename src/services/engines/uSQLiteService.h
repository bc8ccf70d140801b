#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TSQLiteService : public TUnbuiltService {
 public:
  explicit TSQLiteService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedBySection("SQLite")) {}
  std::string ClassName() const override { return "TSQLiteService"; }
};

}  // namespace quorvel
