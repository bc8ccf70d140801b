/*
 * Keeps the program's services in one list, which hands each of them the shared settings and then
 * starts, checks and stops them. Each service can read and write per-project values under the
 * current user's registry key or in the project's common options file. The list owns the services
 * and frees them in reverse order. Before each Start it exports its variables to the process
 * environment, so a service started later sees what earlier ones set.
 */
#include "services/core/uQuorvelService.h"

#include "config/uQuorvelHTTPIni.h"
#include "platform/EventLoop.h"
#include "platform/Folders.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/ProcessEnvironment.h"
#include "services/core/uCommonOptionsFile.h"

namespace quorvel {
namespace {

// Without a configuration the program's own project identifier is used; the path joins
// kProjectsKey, the identifier and name with backslashes.
std::string ProjectKeyPath(const THTTPIni* ini, const std::string& name) {
  std::string projectId = ini ? ini->Main.ProjectID : ProjectIdentifier();
  return std::string(kProjectsKey) + "\\" + projectId + "\\" + name;
}

}  // namespace

TQuorvelService::TQuorvelService(TQuorvelServiceList& owner)
    : Owner(owner), Registry(platform::RegistryRoot::CurrentUser), RegImporter(owner.EnvVars) {}

TQuorvelService::~TQuorvelService() = default;

void TQuorvelService::Log(uint8_t level, const std::string& text) const {
  if (OnLog) OnLog(this, level, text);
}

bool TQuorvelService::OpenProjectKey(const std::string& name, bool canCreate) {
  // Access and root are set on every call because Registry is a public field that other code may
  // have changed.
  Registry.Access = platform::kKeyAllAccess;
  Registry.RootKey = platform::RegistryRoot::CurrentUser;
  return Registry.OpenKey(ProjectKeyPath(Ini, name), canCreate);
}

void TQuorvelService::ReadProjectValue(const std::string& keyName, const std::string& valueName, std::string& value,
                                       bool& found) {
  value.clear();
  found = false;
  if (!OpenProjectKey(keyName, false)) return;
  value = Registry.ReadString(valueName);
  Registry.CloseKey();
  // An empty stored value is reported as not found, the same as a missing key or value.
  found = !value.empty();
}

void TQuorvelService::WriteProjectValue(const std::string& keyName, const std::string& valueName,
                                        const std::string& value) {
  // A key that cannot be opened or created drops the write without any report.
  if (!OpenProjectKey(keyName, true)) return;
  Registry.WriteString(valueName, value);
  Registry.CloseKey();
}

void TQuorvelService::GetDestinationDir(const std::string& keyName, bool& found, std::string& dir) {
  ReadProjectValue(keyName, "DestinationDir", dir, found);
}

void TQuorvelService::SetDestinationDir(const std::string& keyName, const std::string& dir) {
  WriteProjectValue(keyName, "DestinationDir", dir);
}

std::string CommonOptionsFileName(const std::string& projectId) {
  // The project identifier names a file here; it must not be able to name another folder.
  std::string safeName;
  for (char c : projectId) safeName.push_back(c == '/' || c == '\\' || c == '\0' ? '_' : c);
  // A name made only of dots would still name a folder, so it gets a leading underscore: ".."
  // becomes "_..", and "a/b" has already become "a_b".
  if (safeName.empty() || safeName.find_first_not_of('.') == std::string::npos) safeName = "_" + safeName;
  return platform::CommonAppDataFolder() + "/Veltrane/Quorvel/" + safeName + ".ini";
}

void TQuorvelService::GetCommonOption(const std::string& section, const std::string& ident, std::string& value) {
  try {
    std::optional<std::string> read = ReadCommonOption(CommonOptionsFileName(Ini ? Ini->Main.ProjectID : ""), section, ident);
    // A missing option clears value; on an error value keeps what it held and the message is
    // logged as a detail.
    value = read.value_or("");
  } catch (const std::exception& error) {
    Log(2, Format("Error getting common option: %s", {error.what()}));
  }
}

void TQuorvelService::SetCommonOption(const std::string& section, const std::string& ident, const std::string& value) {
  try {
    WriteCommonOption(CommonOptionsFileName(Ini ? Ini->Main.ProjectID : ""), section, ident, value);
  } catch (const std::exception& error) {
    Log(2, Format("Error setting common option: %s", {error.what()}));
  }
}

TQuorvelServiceList::TQuorvelServiceList() { EnvVars.Bind(&Variables); }

TQuorvelServiceList::~TQuorvelServiceList() {
  // Freed in reverse order of Add; an exception from one destructor is swallowed so the rest are
  // still freed.
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) {
    try {
      it->reset();
    } catch (...) {
      // One service failing to free must not keep the others alive.
    }
  }
}

void TQuorvelServiceList::SetIni(const THTTPIni* ini) {
  Ini = ini;
  EnvVars.SetIni(ini);
  EnvVars.Bind(&Variables);
}

int TQuorvelServiceList::Add(std::unique_ptr<TQuorvelService> service) {
  // A null service, or a second one with the same exact class name, is refused with -1 and
  // destroyed on return, since the list took ownership.
  if (!service || IndexOfClassName(service->ClassName()) != -1) return -1;
  services_.push_back(std::move(service));
  return static_cast<int>(services_.size()) - 1;
}

int TQuorvelServiceList::IndexOfClassName(const std::string& name) const {
  for (size_t i = 0; i < services_.size(); ++i)
    if (services_[i]->ClassName() == name) return static_cast<int>(i);
  return -1;
}

bool TQuorvelServiceList::StartAll() {
  bool result = true;
  Log(1, Format("%s Starting Quorvel services", {"0.0.0.0"}));
  ExportVariables();
  for (auto& service : services_) {
    platform::EventLoop::Main().ProcessPending();
    service->Messages = Messages;
    service->ShowWarnings = ShowWarnings;
    service->Ini = Ini;
    service->OnLog = OnLog;
    // After the first failing Start no later service is started, but each still receives the
    // settings and a variable export; Started is set even when a start failed.
    if (result) result = service->Start();
    ExportVariables();
  }
  Started = true;
  return result;
}

void TQuorvelServiceList::CheckAll(TSettingsCheck& check) {
  for (auto& service : services_) {
    service->Messages = Messages;
    service->Ini = Ini;
    service->OnLog = OnLog;
    service->CheckSettings(check);
  }
}

void TQuorvelServiceList::StopAll() {
  Log(1, Format("%s Stopping Quorvel services", {"0.0.0.0"}));
  // Every listed service is stopped in list order, whether or not it started.
  for (auto& service : services_) {
    platform::EventLoop::Main().ProcessPending();
    Log(2, Format("%s Stopping %s service.", {"0.0.0.0", service->ClassName()}));
    service->Stop();
  }
  Started = false;
}

void TQuorvelServiceList::AddActivityListener(std::function<void()> listener) {
  std::lock_guard lock(activityMutex_);
  activityListeners_.push_back(std::move(listener));
}

void TQuorvelServiceList::NoteActivity() const {
  std::lock_guard lock(activityMutex_);
  // Listeners run while the mutex is held, so a listener must not call AddActivityListener or
  // NoteActivity, which would lock it again.
  for (const auto& listener : activityListeners_) listener();
}

void TQuorvelServiceList::Log(uint8_t level, const std::string& text) const {
  if (OnLog) OnLog(this, level, text);
}

void TQuorvelServiceList::ExportVariables() const {
  auto& environment = platform::ProcessEnvironment::Instance();
  Variables.ForEach([&](const std::string& name, const std::string& value) { environment.Set(name, value); });
}

std::string TQuorvelServiceList::GetDocumentRoot() const {
  if (!Ini) return "";
  // Variables in the configured root are expanded, the path made absolute and ended with a
  // delimiter; without a configuration the result is empty.
  return platform::IncludeTrailingDelimiter(platform::MakeAbsolute(EnvVars.ExpandPathNoDelimiter(Ini->Main.DocumentRoot)));
}

}  // namespace quorvel
