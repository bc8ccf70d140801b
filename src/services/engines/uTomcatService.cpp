/*
 * Runs the project's Tomcat on a private instance made from the project's own, and ends it again.
 * Start resolves Java and the server, picks and publishes the HTTP and shutdown ports, builds the
 * private instance, sets the child environment and launches catalina so that the watched process
 * is the server itself. It then waits for the port to listen. Stop, failed starts and the
 * destructor end the server and remove the private folder. ShutDownEngine sets the same
 * environment again, so the stop command reaches the instance the run started with.
 */
#include "services/engines/uTomcatService.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "config/uQuorvelHTTPIni.h"
#include "platform/CommandLine.h"
#include "platform/FolderTree.h"
#include "platform/Folders.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "services/core/uEnginesLeftBehind.h"
#include "services/core/uFreePort.h"
#include "services/engines/uJavaEngine.h"
#include "services/engines/uTomcatBase.h"
#include "services/core/uSettingsCheck.h"

namespace quorvel {
namespace {

constexpr const char* kName = "Tomcat";
constexpr const char* kLoopback = "127.0.0.1";
constexpr int kPortSearchCount = 1000;
constexpr const char* kSystemHome = "/usr/share/tomcat10";
// A server start without a waiting period of the project's own still counts only once it listens.
constexpr int kDefaultReadyPeriodMs = 120000;

const TTomcatSection kNoSettings{};

// Keeps the last count non-blank lines, each trimmed, joined with CRLF: "a\n\n b\nc" with count 2
// gives "b\r\nc", and fewer lines than count gives them all.
std::string LastLinesOf(const std::string& text, size_t count) {
  std::vector<std::string> lines;
  for (const std::string& line : SplitString(text, '\n'))
    if (!Trim(line).empty()) lines.push_back(Trim(line));
  std::string result;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
    result += (result.empty() ? "" : "\r\n") + lines[i];
  return result;
}

std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// A leading "start" becomes "run", and the words are rejoined with single spaces, each passed
// through QuoteArgument. So "start -security" gives "run" then "-security", and an empty setting
// gives just "run".
std::string TomcatStartCommand(const std::string& configured) {
  std::vector<std::string> words = platform::SplitArguments(configured);
  if (words.empty()) return "run";
  if (words.front() == "start") words.front() = "run";
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + platform::QuoteArgument(word);
  return text;
}

TTomcatService::TTomcatService(TQuorvelServiceList& owner) : TQuorvelService(owner) {}

// The process is waited for before the folder is removed, so the instance is never deleted under a
// running server.
TTomcatService::~TTomcatService() {
  // A server still running (the project does not stop it) gets its polite signal first.
  engine_.Terminate();
  engine_.WaitFor();
  RemovePrivateTomcatBase(base_);
}

// A default-constructed section stands in when no ini is loaded, so callers never have to test
// Ini.
const TTomcatSection& TTomcatService::Settings() const { return Ini ? Ini->Tomcat : kNoSettings; }

// Sets Java on PATH and in JAVA_HOME, the home, this run's base, and a temp folder that defaults
// to the base's temp subfolder, then each option setting expanded. Start and ShutDownEngine both
// call it, so the server and its stop command see the same instance.
void TTomcatService::SetEngineEnvironment() const {
  const TTomcatSection& settings = Settings();
  const TQuorvelEnvVars& vars = Owner.EnvVars;
  PrependToList("PATH", javaHome_);
  SetChildEnvironment("JAVA_HOME", javaHome_);
  SetChildEnvironment("CATALINA_HOME", home_);
  // Always the instance this run started with.
  SetChildEnvironment("CATALINA_BASE", base_);
  std::string tmp = vars.ExpandPathNoDelimiter(settings.CatalinaTmpDir);
  SetChildEnvironment("CATALINA_TMPDIR", tmp.empty() ? base_ + "/temp" : tmp);
  for (auto [name, value] : {std::pair{"CATALINA_OPTS", &settings.CatalinaOpts}, std::pair{"JAVA_OPTS", &settings.JavaOpts},
                             std::pair{"JSSE_HOME", &settings.JSSEHome}, std::pair{"JPDA_TRANSPORT", &settings.JPDATransport},
                             std::pair{"JPDA_ADDRESS", &settings.JPDAAddress},
                             std::pair{"JAVA_ENDORSED_DIRS", &settings.JavaEndorsedDirs},
                             std::pair{"DEBUG_OPTS", &settings.DebugOpts}})
    SetChildEnvironment(name, vars.Expand(*value));
  PrependToList("CLASSPATH", vars.Expand(settings.ClassPath));
}

// Always returns true: each failure is reported through ReportEngineStartFailure and leaves
// Started false, so the rest of the program still starts.
bool TTomcatService::Start() {
  const TTomcatSection& settings = Settings();
  const TQuorvelEnvVars& vars = Owner.EnvVars;
  if (Ini) ShowWarnings = Ini->Warnings.TomcatService;
  if (!settings.Start) return true;
  Log(1, Format("%s Starting %s", {"0.0.0.0", kName}));
  StopEnginesLeftBehindOnce(*this);

  // 2. Java, the server and the project's instance.
  javaHome_ = JavaHomeOr(Ini ? vars.ExpandPathNoDelimiter(Ini->Java.Home) : "");
  home_ = settings.CatalinaHome.empty() ? kSystemHome : vars.ExpandPathNoDelimiter(settings.CatalinaHome);
  const std::string templateFolder = settings.CatalinaBase.empty() ? home_ : vars.ExpandPathNoDelimiter(settings.CatalinaBase);
  program_ = platform::ResolveProgram(home_ + "/bin/catalina.bat");
  // The first of Java and catalina found missing is named in the report; nothing has been made at
  // this point.
  for (const std::string& needed : {JavaProgramIn(javaHome_), program_})
    if (!platform::FileExists(needed)) {
      ReportEngineStartFailure(*this, kName, "tomcat_error_starting", needed + " is missing");
      return true;
    }
  if (std::string tmp = vars.ExpandPathNoDelimiter(settings.CatalinaTmpDir); !tmp.empty())
    if (int error = platform::MakeFolders(tmp); error != 0)
      Log(1, Format("%s Error forcing directory %s: %s", {"0.0.0.0", tmp, platform::ProcessErrorText(error)}));

  // 5. The ports, published before the configuration that names them is expanded.
  port_ = settings.Port;
  if (settings.FindFreePort) SearchFreePort(kLoopback, settings.Port, kPortSearchCount, port_);
  // Searched from the port above the HTTP port. With no HTTP port it stays -1, which the next test
  // rejects.
  shutdownPort_ = port_ > 0 ? SearchFreePort(kLoopback, port_ + 1, kPortSearchCount) : -1;
  // A fixed port is used as configured and may be busy. Port 8080 with 8080 in use reports that
  // the port is taken, while Port 0 with no search reports that no free port was found from 0.
  if (port_ <= 0 || shutdownPort_ <= 0 || IsPortInUse(kLoopback, port_)) {
    ReportEngineStartFailure(*this, kName, "tomcat_error_starting",
                             port_ > 0 && shutdownPort_ > 0
                                 ? Format("port %s is taken by another program", {std::to_string(port_)})
                                 : Format("no free port was found from %s", {std::to_string(settings.Port)}));
    return true;
  }
  PublishVariable(*this, "TOMCAT_PORT", std::to_string(port_));
  PublishVariable(*this, "TOMCAT_SHUTDOWNPORT", std::to_string(shutdownPort_));

  // 3, 6. The private instance: the project's stays as it is.
  try {
    // Made under the system temp folder; RunLocally links the web applications instead of copying
    // them.
    base_ = MakePrivateTomcatBase({templateFolder, platform::TempFolder(), settings.RunLocally,
                                   [&](const std::string& text) { return vars.Expand(text); }});
  } catch (const std::exception& error) {
    ReportEngineStartFailure(*this, kName, "tomcat_error_starting", error.what());
    return true;
  }
  Log(2, Format("%s %s runs on the private instance %s made from %s", {"0.0.0.0", kName, base_, templateFolder}));
  SetEngineEnvironment();

  // 7-8. The server, watched; counted as started once it listens.
  const std::string parameters = TomcatStartCommand(vars.Expand(settings.StartCommand));
  if (parameters != vars.Expand(settings.StartCommand))
    Log(2, Format("%s %s: %s is given \"%s\", so the server stays the watched process", {"0.0.0.0", kName, program_, parameters}));
  Log(1, Format("%s Starting %s: %s %s", {"0.0.0.0", kName, program_, parameters}));
  engine_.FileName = program_;
  engine_.Parameters = parameters;
  // Without the log window the output is kept, so EngineWords can quote it after a failed start.
  engine_.ShowWindow = settings.ShowLog ? 1 : 0;
  engine_.KeepOutput = !settings.ShowLog;
  engine_.WorkingDir = base_;
  // At least one second: a ShutDownTimeout of 0 or 500 gives 1000 ms.
  engine_.StopTimeout = std::chrono::milliseconds(std::max(settings.ShutDownTimeout, 1000));
  engine_.Engine = platform::EngineRegistration{Ini ? Ini->Main.ProjectID : "", base_, ""};
  engine_.Resume();
  engine_.WaitForStart();
  // A non-zero ErrorCode means the process could not be launched; Forget then removes the private
  // folder.
  if (engine_.ErrorCode != 0) {
    ReportEngineStartFailure(*this, kName, "tomcat_error_starting", SysErrorMessage(engine_.ErrorCode));
    Forget();
    return true;
  }
  // When the project sets no StartupTimeOut, the wait is 120000 ms and the time-out question is
  // never shown.
  const int period = settings.StartupTimeOut > 0 ? settings.StartupTimeOut : kDefaultReadyPeriodMs;
  const bool ask = settings.StartupTimeOut > 0 && settings.ShowStartupTimeOutMessage;
  switch (WaitUntilListening(*this, engine_, kLoopback, port_, period, ask, "tomcat_startup_timeout")) {
    case TListenWait::Listening:
      Log(1, Format("%s %s accepts connections on port %s", {"0.0.0.0", kName, std::to_string(port_)}));
      break;
    case TListenWait::EngineEnded: {
      engine_.WaitFor();
      std::string words = EngineWords();
      ReportEngineStartFailure(*this, kName, "tomcat_error_starting",
                               words.empty() ? "the server ended at once" : "the server ended at once:\r\n" + words);
      Forget();
      return true;
    }
    // A server still running but not yet listening counts as started, so Stop will end it later.
    case TListenWait::GaveUp:
      Log(1, Format("%s %s does not listen on port %s yet; going on without waiting", {"0.0.0.0", kName, std::to_string(port_)}));
      break;
  }
  Started = true;
  return true;
}

// Prefers the tail of the kept output. With none, as when the log window was shown, it takes the
// last 12 non-blank lines of the catalina log whose path compares greatest in the private logs
// folder.
std::string TTomcatService::EngineWords() const {
  std::string words = EngineOutputTail(engine_);
  if (!words.empty()) return words;
  // Logged through its own log files instead: the newest catalina log.
  std::filesystem::path newest;
  // A missing logs folder sets this error instead of throwing, so the loop runs zero times and the
  // result is empty.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(base_ + "/logs", ignored))
    if (entry.path().filename().string().starts_with("catalina") && entry.path() > newest) newest = entry.path();
  return newest.empty() ? "" : LastLinesOf(FileText(newest), 12);
}

// Only a server this run started is ended. Its own stop command runs first when ShutDownOnExit is
// set; then, in every case, come the polite signal, the wait and removal of the private folder.
void TTomcatService::Stop() {
  const TTomcatSection& settings = Settings();
  if (!Started || !settings.Start) return;
  if (settings.ShutDownOnExit) ShutDownEngine();
  else Log(1, Format("%s %s is not stopped by the project; it gets the polite signal as the program ends", {"0.0.0.0", kName}));
  engine_.Terminate();
  engine_.WaitFor();
  Started = false;
  Forget();
}

// A blank stop command means "stop", and it gets at least 10000 ms. A command that could not be
// launched is also reported as a stop failure. Any failure falls back to the polite signal before
// WaitForEngineEnd waits out ShutDownTimeout.
void TTomcatService::ShutDownEngine() {
  const TTomcatSection& settings = Settings();
  Log(1, Format("%s Shutting down %s", {"0.0.0.0", kName}));
  // 2-3. The server's own stop command, through the instance it started with.
  SetEngineEnvironment();
  std::string command = Owner.EnvVars.Expand(settings.StopCommand);
  if (Trim(command).empty()) command = "stop";
  if (!engine_.Terminated()) {
    TStopCommandResult result = RunStopCommand(program_, command, base_, std::max(settings.ShutDownTimeout, 10000));
    if (result.NotLaunched) ReportEngineStopFailure(*this, kName, "tomcat_error_shuttingdown", result.Failure);
    if (!result.Failure.empty()) {
      // Its shutdown hook closes it just as well on the polite signal.
      Log(1, Format("%s Error shutting %s: %s", {"0.0.0.0", kName, result.Failure}));
      engine_.Terminate();
    }
  }
  // 4. Then the server itself.
  WaitForEngineEnd(*this, engine_, kName, settings.ShutDownTimeout, settings.ShowShutDownTimeOutMessage,
                   "tomcat_shutdown_timeout");
  Log(1, Format("%s %s has stopped", {"0.0.0.0", kName}));
}

// Clearing base_ makes later calls do nothing, so Stop and failed starts can both call it.
void TTomcatService::Forget() {
  if (base_.empty()) return;
  RemovePrivateTomcatBase(base_);
  Log(2, Format("%s %s: the private instance %s was removed", {"0.0.0.0", kName, base_}));
  base_.clear();
}

// Resolves the home, the template and Java the same way Start does. The port is checked only when
// it is fixed, since a searched port is chosen at start.
void TTomcatService::CheckSettings(TSettingsCheck& check) const {
  const TTomcatSection& settings = Settings();
  if (!settings.Start) return;
  const TQuorvelEnvVars& vars = Owner.EnvVars;
  const std::string home = settings.CatalinaHome.empty() ? kSystemHome : vars.ExpandPathNoDelimiter(settings.CatalinaHome);
  check.NeedsProgram(kName, "CatalinaHome", platform::ResolveProgram(home + "/bin/catalina.bat"),
                     "Debian package tomcat10-user");
  if (!settings.CatalinaBase.empty()) check.NeedsFolder(kName, "CatalinaBase", vars.ExpandPathNoDelimiter(settings.CatalinaBase));
  check.NeedsProgram("Java", "Home", JavaProgramIn(JavaHomeOr(Ini ? vars.ExpandPathNoDelimiter(Ini->Java.Home) : "")),
                     "Debian package default-jre-headless");
  if (!settings.FindFreePort) check.NeedsPort(kName, "Port", kLoopback, settings.Port);
}

}  // namespace quorvel
