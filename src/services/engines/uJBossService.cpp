/*
 * Starts and stops the project's JBoss server. Start checks that the installation folder exists,
 * copies it to the hard disk through copy_ when the project asks, publishes JBOSS_HOME, sets the
 * Java environment and launches the installation's start script through engine_, then waits for
 * the configured port on the loopback address. Stop runs the stop script of the configured
 * installation, terminates engine_ when that script reports a failure, waits for the server to end
 * and clears the copy. Stop does nothing unless Start set Started.
 */
#include "services/engines/uJBossService.h"

#include <chrono>

#include "config/uQuorvelHTTPIni.h"
#include "platform/CommandLine.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "services/core/uEnginesLeftBehind.h"
#include "services/engines/uJavaEngine.h"

namespace quorvel {
namespace {

constexpr const char* kName = "JBoss";
constexpr const char* kLoopback = "127.0.0.1";

// Settings returns this default section when there is no Ini, so every setting then reads as its
// default.
const TJBossSection kNoSettings{};

}  // namespace

TJBossService::TJBossService(TQuorvelServiceList& owner) : TQuorvelService(owner), copy_(*this, "jboss", kName) {}

TJBossService::~TJBossService() = default;

const TJBossSection& TJBossService::Settings() const { return Ini ? Ini->JBoss : kNoSettings; }

// Called before the start script and again before the stop script, so both scripts see the same
// PATH, JAVA_HOME and JAVA_OPTS.
void TJBossService::SetEngineEnvironment() const {
  PrependToList("PATH", javaHome_);
  SetChildEnvironment("JAVA_HOME", javaHome_);
  SetChildEnvironment("JAVA_OPTS", Owner.EnvVars.Expand(Settings().JavaOpts));
  SetChildEnvironment("NOPAUSE", "1");
}

bool TJBossService::Start() {
  const TJBossSection& settings = Settings();
  const TQuorvelEnvVars& vars = Owner.EnvVars;
  if (Ini) ShowWarnings = Ini->Warnings.JBossService;
  if (!settings.Start) return true;
  StopEnginesLeftBehindOnce(*this);

  // 1. The installation, copied to the hard disk when the project says so.
  home_ = vars.ExpandPathNoDelimiter(settings.BaseDir);
  if (home_.empty() || !platform::DirectoryExists(home_)) {
    ReportEngineStartFailure(*this, kName, "jboss_error_starting",
                             "the JBoss installation " + (home_.empty() ? "([JBoss] BaseDir)" : home_) +
                                 " is missing; this system has no JBoss of its own");
    return true;
  }
  // The installation is prepared as if it were a data folder, from BaseDir, and home_ then points
  // at the copy. A false from Prepare ends the whole start with false, while the failures reported
  // below return true.
  if (!settings.Data.RunLocally && settings.Data.CopyDataToHardDisk) {
    TDataFolderKeys keys = settings.Data;
    keys.DataDir = settings.BaseDir;
    if (!copy_.Prepare(keys)) return false;
    if (!copy_.CopyError.empty() && !copy_.DataFolderUsable()) {
      ReportEngineStartFailure(*this, kName, "jboss_error_starting", "the installation could not be copied: " + copy_.CopyError);
      return true;
    }
    home_ = copy_.DataFolder;
  }
  // 2-3. Published before anything is expanded; the environment its scripts read.
  PublishVariable(*this, "JBOSS_HOME", home_ + "/");
  javaHome_ = JavaHomeOr(vars.ExpandPathNoDelimiter(settings.JavaHome));
  SetEngineEnvironment();

  // 4. Its own start script.
  const std::string program = platform::ResolveProgram(home_ + "/bin/run.bat");
  if (!platform::FileExists(program)) {
    ReportEngineStartFailure(*this, kName, "jboss_error_starting",
                             home_ + "/bin/run.sh is missing: " + home_ + " is not a JBoss installation");
    return true;
  }
  const std::string parameters = vars.Expand(settings.StartupCustomParams);
  Log(1, Format("%s Starting %s: %s %s", {"0.0.0.0", kName, program, parameters}));
  engine_.FileName = program;
  engine_.Parameters = parameters;
  // With ShowLog the output goes to a window. Otherwise it is kept, so that EngineOutputTail can
  // quote it if the server ends at once.
  engine_.ShowWindow = settings.ShowLog ? 1 : 0;
  engine_.KeepOutput = !settings.ShowLog;
  engine_.WorkingDir = home_ + "/bin";
  // Gives a floor of 1000 ms: a ShutDownTimeout of 0 or 500 becomes 1000.
  engine_.StopTimeout = std::chrono::milliseconds(std::max(settings.ShutDownTimeout, 1000));
  engine_.Engine = platform::EngineRegistration{Ini ? Ini->Main.ProjectID : "", home_, ""};
  engine_.Resume();
  engine_.WaitForStart();
  if (engine_.ErrorCode != 0) {
    ReportEngineStartFailure(*this, kName, "jboss_error_starting", SysErrorMessage(engine_.ErrorCode));
    return true;
  }
  // 5. Ready once it listens; the wait delays the start, it never fails it, unless the server ended.
  TListenWait wait = WaitUntilListening(*this, engine_, kLoopback, settings.Port, settings.StartupTimeout,
                                        settings.ShowStartupTimeOutMessage, "jboss_startup_timeout");
  if (wait == TListenWait::EngineEnded) {
    engine_.WaitFor();
    std::string words = EngineOutputTail(engine_);
    ReportEngineStartFailure(*this, kName, "jboss_error_starting",
                             words.empty() ? "the server ended at once" : "the server ended at once:\r\n" + words);
    return true;
  }
  if (wait == TListenWait::Listening)
    Log(1, Format("%s %s accepts connections on port %s", {"0.0.0.0", kName, std::to_string(settings.Port)}));
  // A wait that gave up still counts as started, so Stop will later try to shut the server down.
  Started = true;
  return true;
}

void TJBossService::Stop() {
  const TJBossSection& settings = Settings();
  // The server is left running when the project does not ask for it to be shut down on exit.
  if (!Started || !settings.Start || !settings.ShutDownOnExit) return;
  SetEngineEnvironment();
  // The stop script of the installation the project names, not of a copy.
  const std::string configured = Owner.EnvVars.ExpandPathNoDelimiter(settings.BaseDir);
  const std::string program = platform::ResolveProgram(configured + "/bin/shutdown.bat");
  const std::string parameters = Owner.EnvVars.Expand(settings.ShutDownCustomParams);
  Log(1, Format("%s Shutting down %s: %s %s", {"0.0.0.0", kName, program, parameters}));
  if (!engine_.Terminated()) {
    // The stop script gets at least 10000 ms and runs in the configured folder. A script that
    // could not be launched is reported to the user, and any failure falls back to Terminate.
    TStopCommandResult result = RunStopCommand(program, parameters, configured, std::max(settings.ShutDownTimeout, 10000));
    if (result.NotLaunched) ReportEngineStopFailure(*this, kName, "jboss_error_shuttingdown", result.Failure);
    if (!result.Failure.empty()) {
      Log(1, Format("%s Error shutting %s: %s", {"0.0.0.0", kName, result.Failure}));
      engine_.Terminate();
    }
  }
  WaitForEngineEnd(*this, engine_, kName, settings.ShutDownTimeout, settings.ShowShutDownTimeOutMessage,
                   "jboss_shutdown_timeout");
  // Cleared after the server has ended and before the copy is cleared, so a second Stop returns at
  // once.
  Started = false;
  copy_.ClearAtShutdown(settings.Data);
}

}  // namespace quorvel
