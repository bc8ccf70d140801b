#include "services/core/uUnbuiltService.h"

#include "config/uIniValues.h"
#include "config/uQuorvelHTTPIni.h"
#include "platform/Format.h"

namespace quorvel {

TUnbuiltService::TUnbuiltService(TQuorvelServiceList& owner, TServiceGovernor governor)
    : TQuorvelService(owner), governor_(std::move(governor)) {}

bool TUnbuiltService::Start() {
  if (!Ini) return true;
  ShowWarnings = Ini->Warnings.ForService(ClassName());
  if (governor_ && governor_(*Ini))
    Log(1, Format("%s %s is not available in this build; its configuration is ignored.", {"0.0.0.0", ClassName()}));
  return true;
}

TServiceGovernor GovernedByFlag(std::string section, std::string key) {
  return [section = std::move(section), key = std::move(key)](const THTTPIni& ini) {
    return ReadIniBool(ini.Document, section, key, false);
  };
}

TServiceGovernor GovernedBySection(std::string section) {
  return [section = std::move(section)](const THTTPIni& ini) { return ini.Document.HasSection(section); };
}

TServiceGovernor GovernedByAnySection(std::vector<std::string> sections) {
  return [sections = std::move(sections)](const THTTPIni& ini) {
    for (const auto& section : sections)
      if (ini.Document.HasSection(section)) return true;
    return false;
  };
}

TServiceGovernor GovernedByValue(std::string section, std::string key) {
  return [section = std::move(section), key = std::move(key)](const THTTPIni& ini) {
    auto value = ini.Document.Get(section, key);
    return value && !value->empty();
  };
}

TServiceGovernor GovernedAlways() {
  return [](const THTTPIni&) { return true; };
}

}  // namespace quorvel
