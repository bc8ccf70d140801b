/*
 * Shared helpers that engine services use around their engine: waiting for it to stop, and
 * reporting start and stop failures in the log and in a box. They also export variables under two
 * prefixes and install or remove ODBC driver registry entries from ini files. Each takes the
 * service for its log, messages, warning setting and owner.
 */
#include "services/core/uEngineControl.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "config/uLangMessages.h"
#include "platform/Format.h"
#include "services/core/uQuorvelService.h"
#include "services/core/uQuorvelUtily.h"

namespace quorvel {
namespace {

constexpr std::chrono::milliseconds kPollInterval{50};

// The catalogue's text, or the key itself when the catalogue has none.
std::string MessageOr(const TQuorvelService& service, const std::string& key) {
  // An empty catalogue text also falls back to the key, so a box never shows up blank.
  std::string text = service.Messages ? service.Messages->GetMessage(key) : "";
  return text.empty() ? key : text;
}

}  // namespace

void WaitForEngineEnd(TQuorvelService& service, TExecAndWaitThread& engine, const std::string& name, int periodMs,
                      bool ask, const std::string& messageKey) {
  // A negative period counts as zero, so the first check after one poll interval already ends the
  // engine or asks.
  const auto period = std::chrono::milliseconds(std::max(periodMs, 0));
  auto deadline = std::chrono::steady_clock::now() + period;
  while (!engine.Terminated()) {
    // Polls at a short fixed interval, so the engine's end is noticed quickly, while the period
    // only decides when to ask or to end it.
    std::this_thread::sleep_for(kPollInterval);
    if (std::chrono::steady_clock::now() < deadline) continue;
    // The period restarts before each question, so after a Yes the loop waits one more full period
    // before asking again.
    deadline = std::chrono::steady_clock::now() + period;
    if (ask) {
      int answer = LocalizedMessageDlg(MessageOr(service, messageKey), TMsgDlgType::Confirmation,
                                       {TMsgDlgBtn::Yes, TMsgDlgBtn::No}, "", "Yes", service.Messages);
      if (answer != kModalResultNo) continue;
    }
    service.Log(1, Format("%s %s did not stop within %s ms; ending it", {"0.0.0.0", name, std::to_string(periodMs)}));
    engine.Terminate();
    break;
  }
  // Waits on the engine in both cases: after a normal end and after a forced one.
  engine.WaitFor();
}

void ReportEngineStartFailure(TQuorvelService& service, const std::string& name, const std::string& messageKey,
                              const std::string& reason) {
  service.Log(1, Format("%s Error starting down %s: %s", {"0.0.0.0", name, reason}));
  if (service.ShowWarnings)
    LocalizedMessageDlg(MessageOr(service, messageKey) + "\r\n" + reason, TMsgDlgType::Error, {TMsgDlgBtn::OK}, "",
                        "OK", service.Messages);
}

void ReportEngineStopFailure(TQuorvelService& service, const std::string& name, const std::string& messageKey,
                             const std::string& reason) {
  service.Log(1, Format("%s Error shutting %s: %s", {"0.0.0.0", name, reason}));
  if (service.ShowWarnings)
    LocalizedMessageDlg(MessageOr(service, messageKey) + "\r\n" + reason, TMsgDlgType::Error, {TMsgDlgBtn::OK}, "",
                        "OK", service.Messages);
}

void ExportEngineVariable(TQuorvelService& service, const std::string& part, const std::string& name,
                          const std::string& value) {
  // For example, part "MYSQL" and name "PORT" set both QUORVEL_MYSQL_PORT and PRODUCT_MYSQL_PORT
  // to the same value.
  service.Owner.Variables.Set("QUORVEL_" + part + "_" + name, value);
  service.Owner.Variables.Set("PRODUCT_" + part + "_" + name, value);
}

void InstallOdbcDrivers(TQuorvelService& service, const std::string& name, const std::string& folder) {
  service.Log(1, Format("%s Installing %S ODBC drivers from %s", {"0.0.0.0", name, folder}));
  service.RegImporter.Install(service.Owner.EnvVars.ExpandPathWithDelimiter(folder) + "install.ini");
}

void UninstallOdbcDrivers(TQuorvelService& service, const std::string& name, const std::string& folder) {
  service.Log(1, Format("%s Uninstalling %S ODBC drivers from %s", {"0.0.0.0", name, folder}));
  service.RegImporter.Uninstall(service.Owner.EnvVars.ExpandPathWithDelimiter(folder) + "uninstall.ini");
}

}  // namespace quorvel
