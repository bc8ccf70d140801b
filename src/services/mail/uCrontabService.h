#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TCrontabService : public TUnbuiltService {
 public:
  explicit TCrontabService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("Cron", "EnableCron")) {}
  std::string ClassName() const override { return "TCrontabService"; }
};

}  // namespace quorvel
