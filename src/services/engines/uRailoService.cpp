/*
 * Starts a Railo engine as a Java child process and later stops it. Start resolves the engine
 * folder and Java, picks a loopback port, and publishes RAILO_HOME, RAILO_PORT and, when a
 * template is set, RAILO_CONFIGFILE. It then writes this run's configuration, launches Java with
 * JavaOpts followed by StartupCustomParams, and waits for the port to listen. Stop runs the
 * project's shutdown command, or terminates the engine, then waits for it to end. The prepared
 * configuration file is removed by the start failures that follow its writing, by Stop once the
 * engine has ended, and by the destructor.
 */
#include "services/engines/uRailoService.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "config/uQuorvelHTTPIni.h"
#include "platform/Folders.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "services/core/uEnginesLeftBehind.h"
#include "services/core/uFreePort.h"
#include "services/engines/uJavaEngine.h"

namespace quorvel {
namespace {

constexpr const char* kName = "Railo";
constexpr const char* kLoopback = "127.0.0.1";
// Passed to SearchFreePort as its search count when FindFreePort is set.
constexpr int kPortSearchCount = 1000;

// Returned by Settings() when Ini is null, so callers always get a reference to a real section.
const TRailoSection kNoSettings{};

// A new file only this user can read, under a name no other run uses; "" when none can be made.
std::string WritePrivateUniqueFile(const std::string& folder, const std::string& text) {
  // mkostemps keeps the last 4 characters (".xml") and fills in the six X's; O_CLOEXEC keeps the
  // descriptor out of the Java child.
  std::string path = folder + "/server-XXXXXX.xml";
  int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
  if (fd < 0) return "";
  // A short write counts as failure, and the partial file is unlinked rather than left for the
  // engine to read.
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (written) return path;
  ::unlink(path.c_str());
  return "";
}

}  // namespace

// The search resumes at the replaced digits, which cannot contain a marker, so each marker is
// replaced once; e.g. "port=##QUORVEL_RAILO_PORT##" with 8888 gives "port=8888".
std::string RailoConfigText(std::string text, int port) {
  for (const std::string name : {"##QUORVEL_RAILO_PORT##", "##PRODUCT_RAILO_PORT##"})
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at))
      text.replace(at, name.size(), std::to_string(port));
  return text;
}

TRailoService::TRailoService(TQuorvelServiceList& owner) : TQuorvelService(owner) {}

// The engine is ended before its configuration file is unlinked, whether or not Stop ran.
TRailoService::~TRailoService() {
  engine_.Terminate();
  engine_.WaitFor();
  if (!configFile_.empty()) ::unlink(configFile_.c_str());
}

const TRailoSection& TRailoService::Settings() const { return Ini ? Ini->Railo : kNoSettings; }

// Shared by Start and Stop so that the shutdown command runs with the same PATH, JAVA_HOME and
// JAVA_OPTS as the engine.
void TRailoService::SetEngineEnvironment() const {
  PrependToList("PATH", javaHome_);
  SetChildEnvironment("JAVA_HOME", javaHome_);
  SetChildEnvironment("JAVA_OPTS", Owner.EnvVars.Expand(Settings().JavaOpts));
}

// Clearing the path makes later calls, and the destructor, do nothing.
void TRailoService::RemoveConfigFile() {
  if (configFile_.empty()) return;
  ::unlink(configFile_.c_str());
  Log(2, Format("%s %s: the prepared configuration %s was removed", {"0.0.0.0", kName, configFile_}));
  configFile_.clear();
}

// Returns true on every path; a failure is reported and leaves Started false, so the service list
// carries on.
bool TRailoService::Start() {
  const TRailoSection& settings = Settings();
  const TQuorvelEnvVars& vars = Owner.EnvVars;
  if (Ini) ShowWarnings = Ini->Warnings.RailoService;
  if (!settings.Start) return true;
  StopEnginesLeftBehindOnce(*this);

  // 1. The engine's folder and Java.
  home_ = vars.ExpandPathNoDelimiter(settings.BaseDir);
  // With an empty BaseDir the message names the setting instead of a path.
  if (home_.empty() || !platform::DirectoryExists(home_)) {
    ReportEngineStartFailure(*this, kName, "railo_error_starting",
                             "the Railo folder " + (home_.empty() ? "([Railo] BaseDir)" : home_) +
                                 " is missing; this system has no Railo of its own");
    return true;
  }
  PublishVariable(*this, "RAILO_HOME", home_);
  javaHome_ = JavaHomeOr(vars.ExpandPathNoDelimiter(settings.JavaHome));
  javaProgram_ = JavaProgramIn(javaHome_);

  // 2. The port.
  port_ = settings.Port;
  if (settings.FindFreePort) SearchFreePort(kLoopback, settings.Port, kPortSearchCount, port_);
  // A failed search leaves port_ at zero or below. Without FindFreePort the configured port is
  // only checked: Port 8888 already in use gives "port 8888 is taken by another program".
  if (port_ <= 0 || IsPortInUse(kLoopback, port_)) {
    ReportEngineStartFailure(*this, kName, "railo_error_starting",
                             port_ <= 0 ? Format("no free port was found from %s", {std::to_string(settings.Port)})
                                        : Format("port %s is taken by another program", {std::to_string(port_)}));
    return true;
  }
  PublishVariable(*this, "RAILO_PORT", std::to_string(port_));
  SetEngineEnvironment();

  // 4. This run's configuration: a private file of its own, never the template.
  if (!settings.ConfigFile.empty()) {
    const std::string templatePath = vars.ExpandPathNoDelimiter(settings.ConfigFile);
    std::ifstream in(templatePath, std::ios::binary);
    if (!in) {
      ReportEngineStartFailure(*this, kName, "railo_error_starting", "the configuration template " + templatePath + " is missing");
      return true;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    configFile_ = WritePrivateUniqueFile(platform::TempFolder(), RailoConfigText(text, port_));
    if (configFile_.empty()) {
      ReportEngineStartFailure(*this, kName, "railo_error_starting",
                               "the configuration could not be written in " + platform::TempFolder());
      return true;
    }
    PublishVariable(*this, "RAILO_CONFIGFILE", configFile_);
  }

  // 5-6. Java with the project's command line, which names the engine and its configuration.
  const std::string custom = vars.Expand(settings.StartupCustomParams);
  // Checked after the file is written, so this failure must remove it.
  if (Trim(custom).empty()) {
    ReportEngineStartFailure(*this, kName, "railo_error_starting",
                             "[Railo] StartupCustomParams names nothing to run (the engine's jar or class)");
    RemoveConfigFile();
    return true;
  }
  // JavaOpts "-Xmx512m" with custom "-jar railo.jar" gives "-Xmx512m -jar railo.jar"; Trim drops
  // the leading space when JavaOpts is empty.
  const std::string parameters = Trim(vars.Expand(settings.JavaOpts) + " " + custom);
  Log(1, Format("%s Starting %s: %s %s", {"0.0.0.0", kName, javaProgram_, parameters}));
  engine_.FileName = javaProgram_;
  engine_.Parameters = parameters;
  engine_.ShowWindow = settings.ShowLog ? 1 : 0;
  // Output is kept only when no window shows it, so that EngineOutputTail has the engine's words
  // after an early end.
  engine_.KeepOutput = !settings.ShowLog;
  engine_.WorkingDir = home_;
  // The stop timeout is at least 1000 ms whatever ShutDownTimeout says.
  engine_.StopTimeout = std::chrono::milliseconds(std::max(settings.ShutDownTimeout, 1000));
  engine_.Engine = platform::EngineRegistration{Ini ? Ini->Main.ProjectID : "", home_, ""};
  engine_.Resume();
  engine_.WaitForStart();
  // A nonzero ErrorCode means Java could not be launched at all.
  if (engine_.ErrorCode != 0) {
    ReportEngineStartFailure(*this, kName, "railo_error_starting", SysErrorMessage(engine_.ErrorCode));
    RemoveConfigFile();
    return true;
  }
  // Only an ended engine fails the start; any other outcome besides Listening still marks the
  // service started, with no log line.
  TListenWait wait = WaitUntilListening(*this, engine_, kLoopback, port_, settings.StartupTimeout,
                                        settings.ShowStartupTimeOutMessage, "railo_startup_timeout");
  if (wait == TListenWait::EngineEnded) {
    // Waiting for the process to finish first lets the tail include its last output.
    engine_.WaitFor();
    std::string words = EngineOutputTail(engine_);
    ReportEngineStartFailure(*this, kName, "railo_error_starting",
                             words.empty() ? "the engine ended at once" : "the engine ended at once:\r\n" + words);
    RemoveConfigFile();
    return true;
  }
  if (wait == TListenWait::Listening)
    Log(1, Format("%s %s accepts connections on port %s", {"0.0.0.0", kName, std::to_string(port_)}));
  Started = true;
  return true;
}

void TRailoService::Stop() {
  const TRailoSection& settings = Settings();
  // Only a started engine with ShutDownOnExit gets the shutdown sequence; otherwise the engine is
  // left running and the destructor ends it.
  if (Started && settings.Start && settings.ShutDownOnExit) {
    SetEngineEnvironment();
    const std::string custom = Owner.EnvVars.Expand(settings.ShutDownCustomParams);
    const std::string parameters = Trim(Owner.EnvVars.Expand(settings.JavaOpts) + " " + custom);
    Log(1, Format("%s Shutting down %s: %s %s", {"0.0.0.0", kName, javaProgram_, parameters}));
    if (Trim(custom).empty()) {
      engine_.Terminate();
    } else if (!engine_.Terminated()) {
      // The shutdown command gets at least 10000 ms; a command that ran but failed is only logged,
      // while one that never launched is also reported.
      TStopCommandResult result = RunStopCommand(javaProgram_, parameters, home_, std::max(settings.ShutDownTimeout, 10000));
      if (result.NotLaunched) ReportEngineStopFailure(*this, kName, "railo_error_shuttingdown", result.Failure);
      if (!result.Failure.empty()) {
        Log(1, Format("%s Error shutting %s: %s", {"0.0.0.0", kName, result.Failure}));
        engine_.Terminate();
      }
    }
    WaitForEngineEnd(*this, engine_, kName, settings.ShutDownTimeout, settings.ShowShutDownTimeOutMessage,
                     "railo_shutdown_timeout");
    Started = false;
  }
  // The prepared configuration goes in any case once the engine that read it has ended.
  if (engine_.Terminated() || !Started) RemoveConfigFile();
}

}  // namespace quorvel
