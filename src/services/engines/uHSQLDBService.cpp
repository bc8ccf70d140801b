#include "services/engines/uHSQLDBService.h"

#include <chrono>

#include "config/uQuorvelHTTPIni.h"
#include "platform/FolderTree.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "services/core/uEnginesLeftBehind.h"
#include "services/core/uFreePort.h"
#include "services/engines/uJavaEngine.h"
#include "services/core/uSettingsCheck.h"

namespace quorvel {
namespace {

constexpr const char* kName = "HSQLDB";
constexpr const char* kLoopback = "127.0.0.1";
constexpr int kPortSearchCount = 1000;
// Debian's HSQLDB 1.8: the 2.x jar has no ShutdownServer.
constexpr const char* kSystemJar = "/usr/share/java/hsqldb1.8.0.jar";

const THSQLDBSection kNoSettings{};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

bool Mentions(const std::string& parameters, const std::string& option) {
  return (" " + parameters).find(" " + option + " ") != std::string::npos ||
         (" " + parameters).ends_with(" " + option);
}

}  // namespace

std::string HSQLDBJarIn(const std::string& home) { return home.empty() ? kSystemJar : home + "/lib/hsqldb.jar"; }

THSQLDBService::THSQLDBService(TQuorvelServiceList& owner) : TQuorvelService(owner), data_(*this, "hsqldb", kName) {}

THSQLDBService::~THSQLDBService() = default;

const THSQLDBSection& THSQLDBService::Settings() const { return Ini ? Ini->HSQLDB : kNoSettings; }

void THSQLDBService::SetEngineEnvironment() const {
  PrependToList("PATH", javaHome_);
  SetChildEnvironment("JAVA_HOME", javaHome_);
  SetChildEnvironment("HSQL_HOME", hsqlHome_);
}

bool THSQLDBService::Start() {
  const THSQLDBSection& settings = Settings();
  const TQuorvelEnvVars& vars = Owner.EnvVars;
  if (Ini) ShowWarnings = Ini->Warnings.HSQLDBService;
  if (!settings.Start) return true;
  StopEnginesLeftBehindOnce(*this);

  // 1. The server and the Java that runs it.
  hsqlHome_ = vars.ExpandPathNoDelimiter(settings.BaseDir);
  jar_ = HSQLDBJarIn(hsqlHome_);
  javaHome_ = JavaHomeOr(Ini ? vars.ExpandPathNoDelimiter(Ini->Java.Home) : "");
  javaProgram_ = JavaProgramIn(javaHome_);
  for (const std::string& needed : {javaProgram_, jar_})
    if (!platform::FileExists(needed)) {
      ReportEngineStartFailure(*this, kName, "hsqldb_error_starting", needed + " is missing");
      return true;
    }

  // 2. The data folder: copied to the hard disk unless it runs in place (or has nowhere to go).
  TDataFolderKeys keys = settings.Data;
  keys.CopyDataToHardDisk = !keys.RunLocally && !keys.DestinationDir.empty();
  keys.AskUserForCopy = false;
  if (!data_.Prepare(keys)) return false;
  if (!data_.CopyError.empty() && !data_.DataFolderUsable()) {
    ReportEngineStartFailure(*this, kName, "hsqldb_error_starting", "the data folder could not be copied: " + data_.CopyError);
    return true;
  }
  dataFolder_ = data_.DataFolder;
  if (dataFolder_.empty()) {
    ReportEngineStartFailure(*this, kName, "hsqldb_error_starting", "no data folder is set ([HSQLDB] DataDir)");
    return true;
  }
  if (int error = platform::MakeFolders(dataFolder_); error != 0) {
    ReportEngineStartFailure(*this, kName, "hsqldb_error_starting",
                             Format("the data folder %s could not be made: %s", {dataFolder_, platform::ProcessErrorText(error)}));
    return true;
  }

  // 3. The port; a taken one is named, rather than left to the server to trip over.
  port_ = settings.Port;
  if (settings.FindFreePort) SearchFreePort(kLoopback, settings.Port, kPortSearchCount, port_);
  if (port_ <= 0 || IsPortInUse(kLoopback, port_)) {
    ReportEngineStartFailure(*this, kName, "hsqldb_error_starting",
                             port_ <= 0 ? Format("no free port was found from %s", {std::to_string(settings.Port)})
                                        : Format("port %s is taken by another program", {std::to_string(port_)}));
    return true;
  }
  // Everything a command line or the applications may name is published before anything is
  // expanded: StartupCustomParams may well name the data folder.
  PublishVariable(*this, "HSQLDB_PORT", std::to_string(port_));
  PublishVariable(*this, "HSQLDB_DATADIR", dataFolder_ + "/");
  PublishVariable(*this, "HSQLDB_DATABASEVERSION", std::to_string(settings.Data.DatabaseVersion));

  // 4-5. The environment and the command line.
  SetEngineEnvironment();
  SetChildEnvironment("JAVA_OPTS", vars.Expand(settings.JavaOpts));
  const std::string parameters = Parameters(dataFolder_);
  Log(1, Format("%s Starting %s: %s %s", {"0.0.0.0", kName, javaProgram_, parameters}));

  engine_.FileName = javaProgram_;
  engine_.Parameters = parameters;
  engine_.ShowWindow = 0;
  engine_.KeepOutput = true;
  // The server reads server.properties from its working folder, and writes nothing else there.
  engine_.WorkingDir = dataFolder_;
  engine_.StopTimeout = std::chrono::milliseconds(std::max(settings.ShutDownTimeout, 1000));
  engine_.Engine = platform::EngineRegistration{Ini ? Ini->Main.ProjectID : "", dataFolder_, ""};
  engine_.Resume();
  engine_.WaitForStart();
  if (engine_.ErrorCode != 0) {
    ReportEngineStartFailure(*this, kName, "hsqldb_error_starting", SysErrorMessage(engine_.ErrorCode));
    return true;
  }
  // 6. Started once it accepts connections.
  switch (WaitUntilListening(*this, engine_, kLoopback, port_, settings.StartTimeout, false, "")) {
    case TListenWait::Listening:
      Log(1, Format("%s %s accepts connections on port %s", {"0.0.0.0", kName, std::to_string(port_)}));
      Started = true;
      break;
    case TListenWait::EngineEnded: {
      engine_.WaitFor();
      std::string lines = EngineOutputTail(engine_);
      ReportEngineStartFailure(*this, kName, "hsqldb_error_starting",
                               lines.empty() ? "the server ended at once" : "the server ended at once:\r\n" + lines);
      break;
    }
    case TListenWait::GaveUp:
      ReportEngineStartFailure(*this, kName, "hsqldb_error_starting",
                               Format("the server did not accept a connection within %s ms; it is left running",
                                      {std::to_string(settings.StartTimeout)}));
      Started = true;
      break;
  }
  return true;
}

std::string THSQLDBService::Parameters(const std::string& dataFolder) const {
  const THSQLDBSection& settings = Settings();
  const std::string custom = Owner.EnvVars.Expand(settings.StartupCustomParams);
  std::string text = Owner.EnvVars.Expand(settings.JavaOpts) + " -cp " + Quoted(jar_) + " org.hsqldb.Server -port " +
                     std::to_string(port_);
  // Without an address of the project's own, only this machine may connect.
  if (!Mentions(custom, "-address")) text += " -address " + std::string(kLoopback);
  // Without a database of the project's own, the server's would be made in the current folder.
  if (!Mentions(custom, "-database.0")) text += " -database.0 " + Quoted("file:" + dataFolder + "/db");
  return Trim(text + " " + custom);
}

void THSQLDBService::Stop() {
  const THSQLDBSection& settings = Settings();
  // A server the project does not stop is ended politely (SIGTERM) when the program ends.
  if (!Started || !settings.Start || !settings.ShutDownOnExit) return;
  ShutDownEngine();
  Started = false;
  data_.ClearAtShutdown(settings.Data);
}

void THSQLDBService::ShutDownEngine() {
  const THSQLDBSection& settings = Settings();
  // 1-2. Its own tool first: the server closes the database cleanly.
  SetEngineEnvironment();
  const std::string parameters = Trim("-Xms8M -Xmx16M -cp " + Quoted(jar_) + " org.hsqldb.util.ShutdownServer -port " +
                                      std::to_string(port_) + " " + Owner.EnvVars.Expand(settings.ShutDownCustomParams));
  Log(1, Format("%s Shutting down %s: %s %s", {"0.0.0.0", kName, javaProgram_, parameters}));
  if (!engine_.Terminated()) {
    TStopCommandResult result = RunStopCommand(javaProgram_, parameters, dataFolder_, std::max(settings.ShutDownTimeout, 10000));
    if (result.NotLaunched) ReportEngineStopFailure(*this, kName, "hsqldb_error_shuttingdown", result.Failure);
    // A tool that could not reach the server leaves the polite signal.
    if (!result.Failure.empty()) {
      Log(1, Format("%s Error shutting %s: %s", {"0.0.0.0", kName, result.Failure}));
      engine_.Terminate();
    }
  }
  // 3. Then the server itself: past each period the question, or SIGTERM and later SIGKILL.
  WaitForEngineEnd(*this, engine_, kName, settings.ShutDownTimeout, settings.ShowShutDownTimeOutMessage,
                   "hsqldb_shutdown_timeout");
  Log(1, Format("%s %s has stopped", {"0.0.0.0", kName}));
}

void THSQLDBService::CheckSettings(TSettingsCheck& check) const {
  const THSQLDBSection& settings = Settings();
  if (!settings.Start) return;
  const TQuorvelEnvVars& vars = Owner.EnvVars;
  check.NeedsFile(kName, "BaseDir", HSQLDBJarIn(vars.ExpandPathNoDelimiter(settings.BaseDir)));
  check.NeedsProgram("Java", "Home", JavaProgramIn(JavaHomeOr(Ini ? vars.ExpandPathNoDelimiter(Ini->Java.Home) : "")),
                     "Debian package default-jre-headless");
  if (!settings.FindFreePort) check.NeedsPort(kName, "Port", kLoopback, settings.Port);
}

}  // namespace quorvel
