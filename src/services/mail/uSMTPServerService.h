#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TSMTPServerService : public TUnbuiltService {
 public:
  explicit TSMTPServerService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("SMTP", "Start")) {}
  std::string ClassName() const override { return "TSMTPServerService"; }
};

}  // namespace quorvel
