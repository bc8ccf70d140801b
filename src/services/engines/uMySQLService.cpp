#include "services/engines/uMySQLService.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "config/uLangMessages.h"
#include "config/uQuorvelHTTPIni.h"
#include "platform/FolderTree.h"
#include "platform/Folders.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/PortProbe.h"
#include "platform/PrivateFile.h"
#include "platform/ProgramRun.h"
#include "platform/Strings.h"
#include "services/core/uEngineControl.h"
#include "services/core/uEnginesLeftBehind.h"
#include "services/core/uFreePort.h"
#include "services/core/uSettingsCheck.h"

namespace quorvel {
namespace {

constexpr const char* kName = "MySQL";
constexpr const char* kLoopback = "127.0.0.1";
constexpr int kPortSearchCount = 1000;
// The engine and its tools as Debian installs them, for a project that names none.
constexpr const char* kDefaultServer = "/usr/sbin/mariadbd";
constexpr const char* kDefaultBaseFolder = "/usr";
constexpr const char* kDefaultToolFolder = "/usr/bin/";
constexpr std::chrono::milliseconds kInstallTimeout{120000};
constexpr std::chrono::milliseconds kReadyProbeTimeout{250};
constexpr std::chrono::milliseconds kPollInterval{50};
// A refused connection to a local socket costs microseconds: look often, so the pages wait for
// the server no longer than they must.
constexpr std::chrono::milliseconds kReadyPollInterval{5};
// How much of the engine's own error output the user is shown when it fails.
constexpr size_t kErrorLinesShown = 12;

const TMySQLSection kNoSettings{};

// The first program of names that exists in folder (with trailing delimiter).
std::string ToolIn(const std::string& folder, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (platform::FileExists(folder + name)) return folder + name;
  return folder + *names.begin();
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

bool FolderIsEmpty(const std::string& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.path().filename() != kCopyMarkerName) return false;
  return !error;
}

// The engine's lines written since offset: its errors first, else the last lines.
std::string EngineErrorLines(const std::string& path, uintmax_t offset) {
  std::ifstream log(path, std::ios::binary);
  if (!log) return "";
  log.seekg(static_cast<std::streamoff>(offset));
  std::vector<std::string> errors;
  std::vector<std::string> all;
  for (std::string line; std::getline(log, line);) {
    if (line.find("[ERROR]") != std::string::npos) errors.push_back(line);
    all.push_back(line);
  }
  const std::vector<std::string>& chosen = errors.empty() ? all : errors;
  std::string text;
  size_t first = chosen.size() > kErrorLinesShown ? chosen.size() - kErrorLinesShown : 0;
  for (size_t i = first; i < chosen.size(); ++i) text += (text.empty() ? "" : "\r\n") + chosen[i];
  return text;
}

bool LogSaysRecoveryRan(const std::string& path, uintmax_t offset) {
  std::ifstream log(path, std::ios::binary);
  log.seekg(static_cast<std::streamoff>(offset));
  for (std::string line; std::getline(log, line);)
    if (line.find("crash recovery") != std::string::npos) return true;
  return false;
}

uintmax_t SizeOf(const std::string& path) {
  std::error_code error;
  uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

}  // namespace

TMySQLService::TMySQLService(TQuorvelServiceList& owner) : TQuorvelService(owner), data_(*this, "mysql", kName) {}

TMySQLService::~TMySQLService() = default;

const TMySQLSection& TMySQLService::Settings() const { return Ini ? Ini->MySQL : kNoSettings; }

void TMySQLService::ExportVariable(const std::string& name, const std::string& value) {
  ExportEngineVariable(*this, "MYSQL", name, value);
}

bool TMySQLService::Start() {
  const TMySQLSection& settings = Settings();
  const TQuorvelEnvVars& vars = Owner.EnvVars;
  // 1. Boxes only when the project wants them; the log always.
  if (Ini) ShowWarnings = Ini->Warnings.MySQLService;
  // 2. The ODBC driver's registry entries.
  if (settings.ODBC) {
    InstallOdbcDrivers(*this, kName, settings.ODBCFolder);
  }
  // 3. Not asked for: nothing else happens.
  if (!settings.Start) return true;
  if (settings.CredentialsUnreadable)
    Log(1, Format("%s %s: Username or Password is not in the scrambled form and was ignored", {"0.0.0.0", kName}));
  StopEnginesLeftBehindOnce(*this);

  // 4-5. The data folder: in place, or copied to the hard disk.
  if (!data_.Prepare(settings.Data)) return false;
  ExportVariable("WRITABLE", data_.Writable ? "1" : "0");
  if (!data_.CopyError.empty() && !data_.DataFolderUsable()) {
    ReportStartFailure("the data folder could not be copied: " + data_.CopyError);
    return true;
  }
  const std::string dataFolder = data_.DataFolder;
  if (dataFolder.empty()) {
    ReportStartFailure("no data folder is set ([MySQL] DataDir)");
    return true;
  }
  // 6. Folders as the engine wants them.
  enginePath_ = settings.DemonPath.empty() ? kDefaultServer : vars.Expand(settings.DemonPath);
  baseFolder_ = settings.BaseDir.empty() ? kDefaultBaseFolder : vars.ExpandPathNoDelimiter(settings.BaseDir);

  // 7-8. The port, published before the engine starts so the applications can find it.
  port_ = settings.Port;
  if (settings.FindFreePort) SearchFreePort(kLoopback, settings.Port, kPortSearchCount, port_);
  ExportVariable("PORT", std::to_string(port_));
  if (port_ <= 0) {
    ReportStartFailure(Format("no free port was found from %s to %s",
                              {std::to_string(settings.Port), std::to_string(settings.Port + kPortSearchCount)}));
    return true;
  }
  if (!MakeDataFolderIfMissing(dataFolder)) return true;

  // 9-10. The command line.
  try {
    socketPath_ = platform::RuntimeFolder() + "/mysql-" + std::to_string(port_) + ".sock";
  } catch (const std::exception& error) {
    ReportStartFailure(std::string("no private folder for the server's socket: ") + error.what());
    return true;
  }
  errorLogPath_ = dataFolder + "/mariadb.err";
  errorLogStart_ = SizeOf(errorLogPath_);
  const std::string parameters = Parameters(dataFolder);
  Log(1, Format("%s Starting %s: %s %s", {"0.0.0.0", kName, enginePath_, parameters}));

  // 12. The engine, watched; should the program die, it gets SIGTERM and shuts down cleanly.
  engine_.FileName = enginePath_;
  engine_.Parameters = parameters;
  engine_.ShowWindow = 0;
  // What it says before its error log is open (refusing root, a bad option) is kept too.
  engine_.KeepOutput = true;
  engine_.StopTimeout = std::chrono::milliseconds(std::max(settings.ShutDownTimeout, 1000));
  engine_.Engine = platform::EngineRegistration{Ini ? Ini->Main.ProjectID : "", dataFolder, ""};
  engine_.Resume();
  engine_.WaitForStart();
  // 13. Started only once it accepts connections.
  if (engine_.ErrorCode != 0) {
    ReportStartFailure(SysErrorMessage(engine_.ErrorCode));
    return true;
  }
  if (!WaitUntilReady()) return true;
  Started = true;
  NoteRecovery();
  // 14. The data's version, for applications that migrate it.
  ExportVariable("DATABASEVERSION", std::to_string(settings.Data.DatabaseVersion));
  return true;
}

std::string TMySQLService::Parameters(const std::string& dataFolder) const {
  const TMySQLSection& settings = Settings();
  std::string custom = Owner.EnvVars.Expand(settings.CustomParams);
  std::string text = " --no-defaults --basedir=" + Quoted(baseFolder_) + " --datadir=" + Quoted(dataFolder) +
                     " --port=" + std::to_string(port_) + " --socket=" + Quoted(socketPath_) +
                     " --log-error=" + Quoted(errorLogPath_);
  // Without an address of the project's own, only this machine may connect.
  if (custom.find("--bind-address") == std::string::npos) text += " --bind-address=" + std::string(kLoopback);
  return text + " " + custom;
}

bool TMySQLService::MakeDataFolderIfMissing(const std::string& folder) {
  if (platform::DirectoryExists(folder) && !FolderIsEmpty(folder)) return true;
  Log(1, Format("%s %s: no data in %s, making a new database there", {"0.0.0.0", kName, folder}));
  const TMySQLSection& settings = Settings();
  std::string tools = settings.BinDir.empty() ? kDefaultToolFolder : Owner.EnvVars.ExpandPathWithDelimiter(settings.BinDir);
  platform::ChildProcessOptions options;
  options.program = ToolIn(tools, {"mariadb-install-db", "mysql_install_db"});
  options.arguments = {"--no-defaults", "--basedir=" + baseFolder_, "--datadir=" + folder,
                       "--auth-root-authentication-method=normal", "--skip-test-db", "--innodb-log-file-size=4M"};
  options.workingFolder = platform::DirectoryExists(folder) ? folder : platform::FolderOf(folder);
  if (int error = platform::MakeFolders(folder); error != 0) {
    ReportStartFailure(Format("the data folder %s could not be made: %s", {folder, platform::ProcessErrorText(error)}));
    return false;
  }
  options.workingFolder = folder;
  platform::ProgramRunResult result = platform::RunProgram(options, kInstallTimeout);
  if (result.startError == 0 && result.status && result.status->exited && result.status->code == 0) return true;
  std::string output = Trim(result.output);
  ReportStartFailure(Format("%s %s%s", {options.program, platform::DescribeProgramEnd(result),
                                         output.empty() ? "" : ":\r\n" + output}));
  return false;
}

bool TMySQLService::WaitUntilReady() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Settings().StartTimeout);
  for (;;) {
    if (engine_.Terminated()) {
      engine_.WaitFor();
      std::string lines = EngineErrorLines(errorLogPath_, errorLogStart_);
      if (lines.empty()) lines = Trim(engine_.RecentOutput());
      ReportStartFailure(lines.empty() ? "the server ended at once" : "the server ended at once:\r\n" + lines);
      return false;
    }
    // Through its private socket: the port might be answered by another program that took it.
    if (platform::ProbeLocalServer(socketPath_, kReadyProbeTimeout) == platform::ProbeAnswer::Spoke) {
      Log(1, Format("%s %s accepts connections on port %s", {"0.0.0.0", kName, std::to_string(port_)}));
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kReadyPollInterval);
  }
  // It runs but does not answer: the applications will find out; the user is told why.
  ReportStartFailure(Format("the server did not accept a connection within %s ms; it is left running",
                            {std::to_string(Settings().StartTimeout)}));
  Started = true;
  return false;
}

void TMySQLService::ReportStartFailure(const std::string& reason) {
  ReportEngineStartFailure(*this, kName, "mysql_error_starting", reason);
}

void TMySQLService::NoteRecovery() {
  if (!LogSaysRecoveryRan(errorLogPath_, errorLogStart_)) return;
  std::string text = Format(
      "%s was not stopped properly last time (the program was ended abruptly). It has recovered its data; nothing was "
      "deleted.",
      {kName});
  Log(1, "0.0.0.0 " + text);
  if (ShowWarnings) {
    std::string shown = Messages ? Messages->GetMessageOrBuiltIn("mysql_recovered", text) : text;
    LocalizedMessageDlg(shown, TMsgDlgType::Information, {TMsgDlgBtn::OK}, "", "OK", Messages);
  }
}

void TMySQLService::Stop() {
  const TMySQLSection& settings = Settings();
  // 1. The ODBC entries go whether or not the server ran.
  if (settings.ODBC) {
    UninstallOdbcDrivers(*this, kName, settings.ODBCFolder);
  }
  // 2. A server the project does not stop is ended politely (SIGTERM) when the program ends.
  if (!Started || !settings.Start || !settings.ShutDownOnExit) return;
  ShutDownEngine();
  Started = false;
  // 9. The copy goes only once the server that used it has ended.
  data_.ClearAtShutdown(settings.Data);
}

void TMySQLService::ShutDownEngine() {
  const TMySQLSection& settings = Settings();
  // 3-4. The administration tool, given the account in a file only we can read: a password on
  // its command line would be visible to every user of the machine.
  std::string tools = settings.BinDir.empty() ? kDefaultToolFolder : Owner.EnvVars.ExpandPathWithDelimiter(settings.BinDir);
  std::string command = ToolIn(tools, {"mariadb-admin", "mysqladmin"});
  platform::PrivateFile options;
  std::string text = "[client]\nhost=" + std::string(kLoopback) + "\nport=" + std::to_string(port_) + "\n";
  // The account mariadb-install-db makes, when the project names none.
  const std::string user = settings.Username.empty() ? "root" : settings.Username;
  text += "user=" + user + "\n";
  if (!settings.Password.empty()) text += "password=" + settings.Password + "\n";
  std::string optionsPath;
  try {
    optionsPath = platform::RuntimeFolder() + "/mysql-admin-" + std::to_string(port_) + ".cnf";
  } catch (const std::exception&) {
  }
  int written = optionsPath.empty() ? ENOENT : options.Create(optionsPath, text);
  platform::WipeString(text);
  Log(1, Format("%s Shutting down %s: %s %s",
                {"0.0.0.0", kName, command,
                 "--user=" + user + " --password=*** --port=" + std::to_string(port_) + " shutdown"}));

  // 5-6. Run it.
  TExecAndWaitThread admin;
  if (written == 0) {
    admin.FileName = command;
    admin.Parameters = "--defaults-file=" + Quoted(optionsPath) + " shutdown";
    admin.ShowWindow = 0;
    admin.Resume();
    admin.WaitForStart();
  }
  if (written != 0 || admin.ErrorCode != 0) {
    std::string reason = written != 0 ? "the options file could not be written: " + platform::ProcessErrorText(written)
                                      : SysErrorMessage(admin.ErrorCode);
    // MySQL's log line says "shutting down" where the other engines' say "shutting".
    Log(1, Format("%s Error shutting down %s: %s", {"0.0.0.0", kName, reason}));
    if (ShowWarnings)
      LocalizedMessageDlg((Messages ? Messages->GetMessage("mysql_error_shuttingdown") : std::string()) + "\r\n" + reason,
                          TMsgDlgType::Error, {TMsgDlgBtn::OK}, "", "Yes", Messages);
  }

  // 7. Wait for the server itself: a tool that ended early or failed does not mean the server
  // has. Past each period the project's question is asked, or the server is sent SIGTERM (then
  // SIGKILL after its stop time-out).
  WaitForEngineEnd(*this, engine_, kName, settings.ShutDownTimeout, settings.ShowShutDownTimeOutMessage,
                   "mysql_shutdown_timeout");
  // 8. The tool, should it still run, goes with it.
  admin.Terminate();
  admin.WaitFor();
}

void TMySQLService::CheckSettings(TSettingsCheck& check) const {
  const TMySQLSection& settings = Settings();
  if (!settings.Start) return;
  check.NeedsProgram(kName, "DemonPath", settings.DemonPath.empty() ? kDefaultServer : Owner.EnvVars.Expand(settings.DemonPath),
                     "Debian package mariadb-server-core");
  if (!settings.FindFreePort) check.NeedsPort(kName, "Port", kLoopback, settings.Port);
}

}  // namespace quorvel
