#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TAcrobatReaderService : public TUnbuiltService {
 public:
  explicit TAcrobatReaderService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("AcrobatReader", "Install")) {}
  std::string ClassName() const override { return "TAcrobatReaderService"; }
};

}  // namespace quorvel
