#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TTomcatService : public TUnbuiltService {
 public:
  explicit TTomcatService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("Tomcat", "Start")) {}
  std::string ClassName() const override { return "TTomcatService"; }
};

}  // namespace quorvel
