/*
 * Stands in for services whose engine is not built. When a governor says the configuration asks
 * for the service, Start logs that it is unavailable and, for User notices with warnings on, shows
 * a box, yet Start always reports success. CheckSettings runs the governor again under a read
 * audit to learn which sections and keys it reads. It marks those as unbuilt in the check and,
 * when the service was asked for, adds one problem per section present. The Governed functions
 * build the usual governors from section and key names.
 */
#include "services/core/uUnbuiltService.h"

#include "config/uIniValues.h"
#include "config/uLangMessages.h"
#include "config/uQuorvelHTTPIni.h"
#include "platform/Format.h"
#include "services/core/uQuorvelUtily.h"
#include "services/core/uSettingsCheck.h"

namespace quorvel {

namespace {
constexpr const char* kNotAvailableKey = "unbuilt_service_not_available";
constexpr const char* kNotAvailableText =
    "%s is not part of this version. The project asks for it, but it will not be started.";
}  // namespace

TUnbuiltService::TUnbuiltService(TQuorvelServiceList& owner, TServiceGovernor governor, TUnbuiltNotice notice)
    : TQuorvelService(owner), governor_(std::move(governor)), notice_(notice) {}

bool TUnbuiltService::Start() {
  // No configuration, or a governor that is missing or says no, means nothing was asked. That
  // still counts as a successful start.
  if (!Ini) return true;
  ShowWarnings = Ini->Warnings.ForService(ClassName());
  if (!governor_ || !governor_(*Ini)) return true;
  Log(1, Format("%s %s is not available in this build; its configuration is ignored.", {"0.0.0.0", ClassName()}));
  // The start-up boxes follow [Warnings] Main; headless the box goes to stderr.
  if (notice_ == TUnbuiltNotice::User && Ini->Warnings.Main) {
    // Without a message table the built-in English text is used.
    std::string text = Messages ? Messages->GetMessageDef(kNotAvailableKey, kNotAvailableText) : kNotAvailableText;
    LocalizedMessageDlg(Format(text, {DisplayName()}), TMsgDlgType::Warning, {TMsgDlgBtn::OK}, "", "OK", Messages);
  }
  return true;
}

void TUnbuiltService::CheckSettings(TSettingsCheck& check) const {
  if (!Ini || !governor_) return;
  // The sections the governor looks at belong to this service, asked for or not.
  TIniReadAudit consulted;
  // The audit already attached is saved and put back afterwards, so the caller's own audit keeps
  // working after this check.
  TIniReadAudit* previous = Ini->Document.Audit();
  Ini->Document.AttachAudit(&consulted);
  const bool asked = governor_(*Ini);
  std::vector<std::string> present;
  for (const std::string& section : consulted.sections)
    if (Ini->Document.HasSection(section)) present.push_back(section);
  Ini->Document.AttachAudit(previous);
  // Every consulted section and key is marked unbuilt, including absent ones and even when the
  // service was not asked for, so the check leaves them to this service.
  for (const std::string& section : consulted.sections) {
    check.UnbuiltSection(section);
    for (const std::string& key : consulted.KeysOf(section)) check.UnbuiltKey(section, key);
  }
  // Problems are added only when the governor asked and the notice is User. A LogOnly service adds
  // nothing here, just as Start shows it no box.
  if (!asked || notice_ != TUnbuiltNotice::User) return;
  for (const std::string& section : present) {
    std::vector<std::string> keys = consulted.KeysOf(section);
    // A section with no consulted key is reported as a whole, with the key "".
    check.Problem(section, keys.empty() ? "" : keys.front(),
                  DisplayName() + " is not part of this build: the section asks for it, but it will not be started");
  }
}

std::string TUnbuiltService::DisplayName() const {
  std::string name = ClassName();
  if (name.starts_with('T')) name.erase(0, 1);
  // Example: TMySQLService loses the T and then Service, giving MySQL. A class named TService
  // stays Service, because the size check keeps a name that is only "Service".
  if (name.size() > 7 && name.ends_with("Service")) name.erase(name.size() - 7);
  return name;
}

TServiceGovernor GovernedByFlag(std::string section, std::string key) {
  return [section = std::move(section), key = std::move(key)](const THTTPIni& ini) {
    // A missing key reads as false.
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
    // A value that is present and non-empty counts as asking. An empty value does not.
    return value && !value->empty();
  };
}

TServiceGovernor GovernedAlways() {
  return [](const THTTPIni&) { return true; };
}

}  // namespace quorvel
