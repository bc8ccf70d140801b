#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TFirebirdService : public TUnbuiltService {
 public:
  explicit TFirebirdService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("Firebird", "Start")) {}
  std::string ClassName() const override { return "TFirebirdService"; }
};

}  // namespace quorvel
