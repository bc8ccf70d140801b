#pragma once
// The service contract: everything the program starts and stops is a TQuorvelService, created
// once per class in a fixed order into one TQuorvelServiceList, started in list order on the
// main thread and stopped in the same order at shutdown.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/uIniToReg.h"
#include "config/uQuorvelEnvVars.h"
#include "config/uVariableList.h"
#include "platform/RegistryStore.h"

namespace quorvel {

class THTTPIni;
class TLangMessages;
class TQuorvelServiceList;
class TSettingsCheck;

// Level 1 = main event, 2 = detail. Sender is the service or list that logs.
using TQuorvelLogEvent = std::function<void(const void* sender, uint8_t level, const std::string& text)>;

inline constexpr const char* kProjectsKey = "\\Software\\Veltrane\\Quorvel\\Projects";

class TQuorvelService {
 public:
  explicit TQuorvelService(TQuorvelServiceList& owner);
  virtual ~TQuorvelService();
  TQuorvelService(const TQuorvelService&) = delete;
  TQuorvelService& operator=(const TQuorvelService&) = delete;

  // The class name as the configuration and the log know it, e.g. "TMySQLService".
  virtual std::string ClassName() const = 0;
  // True when ready or disabled; false only for a failure that must end the start-up.
  virtual bool Start() = 0;
  // Called once at shutdown for every service, started or not; must be harmless when idle.
  virtual void Stop() = 0;
  // Tells check what the settings would need at Start (files, programs, fixed ports) without
  // starting anything. Nothing to say by default.
  virtual void CheckSettings(TSettingsCheck& check) const { (void)check; }

  void Log(uint8_t level, const std::string& text) const;
  bool OpenProjectKey(const std::string& name, bool canCreate);
  void ReadProjectValue(const std::string& keyName, const std::string& valueName, std::string& value, bool& found);
  void WriteProjectValue(const std::string& keyName, const std::string& valueName, const std::string& value);
  void GetDestinationDir(const std::string& keyName, bool& found, std::string& dir);
  void SetDestinationDir(const std::string& keyName, const std::string& dir);
  void GetCommonOption(const std::string& section, const std::string& ident, std::string& value);
  void SetCommonOption(const std::string& section, const std::string& ident, const std::string& value);

  TQuorvelServiceList& Owner;
  // Written on the main thread; connection threads read it while services stop.
  std::atomic<bool> Started{false};
  platform::TRegistry Registry;
  const TLangMessages* Messages = nullptr;
  TQuorvelLogEvent OnLog;
  bool ShowWarnings = true;
  const THTTPIni* Ini = nullptr;
  TIniToReg RegImporter;
};

// The common options file of a project: <data folder>/Veltrane/Quorvel/<ProjectID>.ini.
std::string CommonOptionsFileName(const std::string& projectId);

class TQuorvelServiceList {
 public:
  TQuorvelServiceList();
  ~TQuorvelServiceList();
  TQuorvelServiceList(const TQuorvelServiceList&) = delete;
  TQuorvelServiceList& operator=(const TQuorvelServiceList&) = delete;

  void SetIni(const THTTPIni* ini);
  // Appends the service unless one of its class is already listed; its index, or -1.
  int Add(std::unique_ptr<TQuorvelService> service);
  TQuorvelService* Items(int index) const { return services_.at(static_cast<size_t>(index)).get(); }
  int Count() const { return static_cast<int>(services_.size()); }
  // First service that is a T or derives from T.
  template <class T>
  int IndexOfClass() const {
    for (size_t i = 0; i < services_.size(); ++i)
      if (dynamic_cast<T*>(services_[i].get())) return static_cast<int>(i);
    return -1;
  }
  template <class T>
  T* FindService() const {
    int index = IndexOfClass<T>();
    return index < 0 ? nullptr : static_cast<T*>(services_[static_cast<size_t>(index)].get());
  }
  // Exact, case-sensitive class name.
  int IndexOfClassName(const std::string& name) const;

  bool StartAll();
  void StopAll();
  // Every service's CheckSettings in list order, each first given the configuration as at start.
  void CheckAll(TSettingsCheck& check);
  void Log(uint8_t level, const std::string& text) const;
  // Copies every variable into the environment that child processes receive.
  void ExportVariables() const;
  // A user's request came in (any thread): every listener registered at Start hears of it (the
  // idle time-outs of both web listeners, so a user browsing over one of them is not idle).
  void AddActivityListener(std::function<void()> listener);
  void NoteActivity() const;
  std::string GetDocumentRoot() const;

  bool ShowWarnings = true;
  const THTTPIni* Ini = nullptr;
  const TLangMessages* Messages = nullptr;
  TQuorvelLogEvent OnLog;
  TVariableList Variables;
  TQuorvelEnvVars EnvVars;
  std::string HomePageUrl;
  bool Started = false;
  // Errors a service answered and went on from (the crash reporter's "handled" reports). Set by
  // the program before the services start; may be called from any thread.
  std::function<void(const std::exception&)> OnHandledError;

 private:
  std::vector<std::unique_ptr<TQuorvelService>> services_;
  mutable std::mutex activityMutex_;
  std::vector<std::function<void()>> activityListeners_;
};

}  // namespace quorvel
