/*
 * Looks once per process for engines that an earlier run of this project left running, logs each
 * one still found, and reports whether any was found.
 */
#include "services/core/uEnginesLeftBehind.h"

#include <mutex>

#include "config/uQuorvelHTTPIni.h"
#include "platform/EngineRecords.h"
#include "services/core/uQuorvelService.h"
#include "services/core/uQuorvelUtily.h"

namespace quorvel {

bool StopEnginesLeftBehindOnce(TQuorvelService& service) {
  // Static, so every later call returns the first call's result without looking again, even when
  // that first call found no Ini.
  static std::once_flag once;
  static bool found = false;
  std::call_once(once, [&service] {
    if (!service.Ini) return;
    std::vector<platform::EngineLeftBehind> engines;
    try {
      engines = platform::StopEnginesLeftBehind(service.Ini->Main.ProjectID);
    } catch (const std::exception& error) {
      service.Log(1, std::string("0.0.0.0 Could not look for engines left running by an earlier copy: ") + error.what());
      return;
    }
    for (const platform::EngineLeftBehind& engine : engines) {
      // Engines that are already gone, or whose owning copy still runs, are neither reported nor
      // counted.
      if (engine.outcome == platform::EngineLeftBehindOutcome::Gone ||
          engine.outcome == platform::EngineLeftBehindOutcome::OwnerRunning)
        continue;
      found = true;
      std::string line = platform::DescribeEngineLeftBehind(engine);
      service.Log(1, "0.0.0.0 " + line);
      if (service.ShowWarnings)
        LocalizedMessageDlg(line, TMsgDlgType::Information, {TMsgDlgBtn::OK}, "", "OK", service.Messages);
    }
  });
  return found;
}

}  // namespace quorvel
