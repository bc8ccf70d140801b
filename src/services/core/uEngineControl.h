#pragma once
// What every engine service does the same way around its engine: saying why it did not start or
// stop, and waiting for it to end once asked to stop.
#include <string>

namespace quorvel {

class TQuorvelService;
class TExecAndWaitThread;

// After the polite stop was asked for: waits for the engine to end. Past each period the user is
// asked messageKey (when ask); No, or a period without a question, ends it (SIGTERM to its group,
// SIGKILL after its stop time-out).
void WaitForEngineEnd(TQuorvelService& service, TExecAndWaitThread& engine, const std::string& name, int periodMs,
                      bool ask, const std::string& messageKey);

// "%s Error starting down %s: %s" in the log; the catalogue's text and the reason in a box.
void ReportEngineStartFailure(TQuorvelService& service, const std::string& name, const std::string& messageKey,
                              const std::string& reason);
// The stop command could not be launched: the log and, when warnings are on, a box.
void ReportEngineStopFailure(TQuorvelService& service, const std::string& name, const std::string& messageKey,
                             const std::string& reason);

// Sets QUORVEL_<part>_<name> and PRODUCT_<part>_<name> in the list's variable table.
void ExportEngineVariable(TQuorvelService& service, const std::string& part, const std::string& name,
                          const std::string& value);

// The ODBC driver's registry entries of an engine's section: "install.ini" at start and
// "uninstall.ini" at stop, from folder as written in the section (expanded as a folder here).
void InstallOdbcDrivers(TQuorvelService& service, const std::string& name, const std::string& folder);
void UninstallOdbcDrivers(TQuorvelService& service, const std::string& name, const std::string& folder);

}  // namespace quorvel
