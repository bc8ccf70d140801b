#pragma once
// Base of the services whose engine is not part of this build yet. Such a service keeps its
// place in the list; when its section asks it to act, it says in the log that it is not
// available and lets the start-up go on, without pretending that anything was started. The user
// is told too (a box, or stderr headless), since a project that asked for an engine would
// otherwise come up without it and nobody would know why.
#include <functional>
#include <string>

#include "services/core/uQuorvelService.h"

namespace quorvel {

// Whether the configuration asks the service to act.
using TServiceGovernor = std::function<bool(const THTTPIni& ini)>;

// Who hears that the service is missing: the user, when a section asked for it; only the log,
// for a service that acts on every project without being asked.
enum class TUnbuiltNotice { User, LogOnly };

class TUnbuiltService : public TQuorvelService {
 public:
  TUnbuiltService(TQuorvelServiceList& owner, TServiceGovernor governor, TUnbuiltNotice notice = TUnbuiltNotice::User);
  bool Start() override;
  void Stop() override {}
  void CheckSettings(TSettingsCheck& check) const override;

 private:
  // "TMySQLService" -> "MySQL", the name the user wrote as the section.
  std::string DisplayName() const;

  TServiceGovernor governor_;
  TUnbuiltNotice notice_;
};

// Governors for the usual shapes of "the section asks for it".
TServiceGovernor GovernedByFlag(std::string section, std::string key);
TServiceGovernor GovernedBySection(std::string section);
TServiceGovernor GovernedByAnySection(std::vector<std::string> sections);
TServiceGovernor GovernedByValue(std::string section, std::string key);
TServiceGovernor GovernedAlways();

}  // namespace quorvel
