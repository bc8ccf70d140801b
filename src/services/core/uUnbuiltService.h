#pragma once
// Base of the services whose engine is not part of this build yet. Such a service keeps its
// place in the list; when its section asks it to act, it says in the log that it is not
// available and lets the start-up go on, without pretending that anything was started.
#include <functional>
#include <string>

#include "services/core/uQuorvelService.h"

namespace quorvel {

// Whether the configuration asks the service to act.
using TServiceGovernor = std::function<bool(const THTTPIni& ini)>;

class TUnbuiltService : public TQuorvelService {
 public:
  TUnbuiltService(TQuorvelServiceList& owner, TServiceGovernor governor);
  bool Start() override;
  void Stop() override {}

 private:
  TServiceGovernor governor_;
};

// Governors for the usual shapes of "the section asks for it".
TServiceGovernor GovernedByFlag(std::string section, std::string key);
TServiceGovernor GovernedBySection(std::string section);
TServiceGovernor GovernedByAnySection(std::vector<std::string> sections);
TServiceGovernor GovernedByValue(std::string section, std::string key);
TServiceGovernor GovernedAlways();

}  // namespace quorvel
