#include "services/engines/uPostgreSQLService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "config/uLangMessages.h"
#include "config/uQuorvelHTTPIni.h"
#include "platform/CommandLine.h"
#include "platform/FolderTree.h"
#include "platform/Folders.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/PostgresProbe.h"
#include "platform/ProcessEnvironment.h"
#include "platform/ProgramRun.h"
#include "platform/Strings.h"
#include "services/core/uEngineControl.h"
#include "services/core/uEnginesLeftBehind.h"
#include "services/core/uFreePort.h"
#include "services/core/uSettingsCheck.h"

namespace quorvel {
namespace {

constexpr const char* kName = "PostgreSQL";
constexpr const char* kLoopback = "127.0.0.1";
constexpr int kPortSearchCount = 1000;
// The engine as Debian installs it (postgresql-15), for a project that names none.
constexpr const char* kDefaultEngineFolder = "/usr/lib/postgresql/15/bin/";
// The superuser initdb makes for a project that ships no data; it logs in without a password,
// and only from this machine (the server listens on the loopback address alone).
constexpr const char* kSuperUser = "postgres";
constexpr const char* kLogFolder = "log";  // inside the data folder, where the server keeps it
constexpr const char* kLogFile = "postgresql.log";
constexpr std::chrono::milliseconds kInitTimeout{120000};
constexpr std::chrono::milliseconds kCheckTimeout{30000};
constexpr std::chrono::milliseconds kReadyProbeTimeout{250};
constexpr std::chrono::milliseconds kPollInterval{50};
constexpr std::chrono::milliseconds kReadyPollInterval{5};
constexpr size_t kErrorLinesShown = 12;
// The server refuses a data folder that others may read.
constexpr mode_t kPrivateFolderMode = 0700;

const TPostgreSQLSection kNoSettings{};

bool FolderIsEmpty(const std::string& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.path().filename() != kCopyMarkerName) return false;
  return !error;
}

uintmax_t SizeOf(const std::string& path) {
  std::error_code error;
  uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// Lines the server wrote since offset: its errors first (with their hints), else the last lines.
std::string ServerErrorLines(const std::string& path, uintmax_t offset) {
  std::ifstream log(path, std::ios::binary);
  if (!log) return "";
  log.seekg(static_cast<std::streamoff>(offset));
  std::vector<std::string> errors;
  std::vector<std::string> all;
  for (std::string line; std::getline(log, line);) {
    bool severe = line.find("FATAL:") != std::string::npos || line.find("ERROR:") != std::string::npos ||
                  line.find("PANIC:") != std::string::npos;
    bool explains = !errors.empty() && (line.find("HINT:") != std::string::npos || line.find("DETAIL:") != std::string::npos);
    if (severe || explains || line.find("could not") != std::string::npos) errors.push_back(line);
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
    if (line.find("was not properly shut down; automatic recovery in progress") != std::string::npos) return true;
  return false;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

TPostgreSQLService::TPostgreSQLService(TQuorvelServiceList& owner)
    : TQuorvelService(owner), data_(*this, "postgresql", kName) {
  data_.MissingSourceGivesEmptyTarget = true;
}

TPostgreSQLService::~TPostgreSQLService() = default;

const TPostgreSQLSection& TPostgreSQLService::Settings() const { return Ini ? Ini->PostgreSQL : kNoSettings; }

void TPostgreSQLService::ExportVariable(const std::string& name, const std::string& value) {
  ExportEngineVariable(*this, "POSTGRESQL", name, value);
}

bool TPostgreSQLService::Start() {
  const TPostgreSQLSection& settings = Settings();
  const TQuorvelEnvVars& vars = Owner.EnvVars;
  if (Ini) ShowWarnings = Ini->Warnings.PostgreSQLService;
  if (settings.ODBC) {
    InstallOdbcDrivers(*this, kName, settings.ODBCFolder);
  }
  if (!settings.Start) return true;
  StopEnginesLeftBehindOnce(*this);

  // 1. The data folder: in place with RunLocally, otherwise copied to the hard disk (there is no
  // copy question, only the overwrite question).
  TDataFolderKeys keys = settings.Data;
  keys.CopyDataToHardDisk = !keys.RunLocally;
  keys.AskUserForCopy = false;
  if (!data_.Prepare(keys)) return false;
  if (!data_.CopyError.empty() && !data_.DataFolderUsable()) {
    ReportStartFailure("the data folder could not be copied: " + data_.CopyError);
    return true;
  }
  const std::string dataFolder = data_.DataFolder;
  if (dataFolder.empty()) {
    ReportStartFailure("no data folder is set ([PostgreSQL] DataDir, or DestinationDir for a copy)");
    return true;
  }

  // 2. The engine's folder and the port, published before the engine starts.
  engineFolder_ = settings.DemonDir.empty() ? kDefaultEngineFolder : vars.ExpandPathWithDelimiter(settings.DemonDir);
  port_ = settings.Port;
  if (settings.FindFreePort) SearchFreePort(kLoopback, settings.Port, kPortSearchCount, port_);
  ExportVariable("PORT", std::to_string(port_));
  if (port_ <= 0) {
    ReportStartFailure(Format("no free port was found from %s to %s",
                              {std::to_string(settings.Port), std::to_string(settings.Port + kPortSearchCount)}));
    return true;
  }
  // 3. PGHOME: the installation above the programs' folder.
  platform::ProcessEnvironment::Instance().Set(
      "PGHOME", std::filesystem::path(platform::ExcludeTrailingDelimiter(engineFolder_)).parent_path().lexically_normal().string());
  // 4. postmaster where it still exists, else postgres.
  program_ = platform::ResolveProgram(engineFolder_ + "postmaster.exe");
  if (!platform::FileExists(program_)) program_ = platform::ResolveProgram(engineFolder_ + "postgres.exe");

  if (!MakeDataFolderIfMissing(dataFolder) || !MakeDataFolderPrivate(dataFolder)) return true;
  try {
    socketFolder_ = platform::RuntimeFolder() + "/postgresql-" + std::to_string(port_);
    platform::EnsurePrivateFolder(socketFolder_, ::geteuid());
  } catch (const std::exception& error) {
    ReportStartFailure(std::string("no private folder for the server's socket: ") + error.what());
    return true;
  }
  RemoveLockOfADeadServer(dataFolder + "/postmaster.pid");
  RemoveLockOfADeadServer(socketFolder_ + "/.s.PGSQL." + std::to_string(port_) + ".lock");
  logPath_ = dataFolder + "/" + kLogFolder + "/" + kLogFile;
  logStart_ = SizeOf(logPath_);

  // 5-6. The engine, watched; should the program die, it gets SIGTERM and shuts down by itself.
  std::string parameters;
  for (const std::string& argument : Arguments(dataFolder)) parameters += " " + platform::QuoteArgument(argument);
  std::string custom = vars.Expand(settings.CustomParams);
  if (!custom.empty()) parameters += " " + custom;
  Log(1, Format("%s Starting %s: %s", {"0.0.0.0", kName, program_}));
  Log(2, Format("%s %s parameters:%s", {"0.0.0.0", kName, parameters}));
  engine_.FileName = program_;
  engine_.Parameters = parameters;
  engine_.ShowWindow = 0;
  engine_.StopTimeout = std::chrono::milliseconds(std::max(settings.ShutDownTimeout, 1000));
  engine_.Engine = platform::EngineRegistration{Ini ? Ini->Main.ProjectID : "", dataFolder, ""};
  engine_.Resume();
  engine_.WaitForStart();
  if (engine_.ErrorCode != 0) {
    ReportStartFailure(SysErrorMessage(engine_.ErrorCode));
    return true;
  }
  if (!WaitUntilReady()) return true;
  Started = true;
  if (LogSaysRecoveryRan(logPath_, logStart_))
    Log(1, Format("%s %s was not stopped properly last time; it has recovered its data", {"0.0.0.0", kName}));
  ExportVariable("DATABASEVERSION", std::to_string(settings.Data.DatabaseVersion));
  return true;
}

std::vector<std::string> TPostgreSQLService::Arguments(const std::string& dataFolder) const {
  std::string custom = Owner.EnvVars.Expand(Settings().CustomParams);
  std::vector<std::string> arguments = {"-D", dataFolder, "-p", std::to_string(port_), "-k", socketFolder_};
  // Without an address of the project's own, only this machine may connect.
  if (custom.find("listen_addresses") == std::string::npos && custom.find("-h") == std::string::npos)
    arguments.insert(arguments.end(), {"-c", std::string("listen_addresses=") + kLoopback});
  // Its log in a file of the data folder, where its own words are found when it fails.
  for (const std::string& setting : {std::string("logging_collector=on"), std::string("log_directory=") + kLogFolder,
                              std::string("log_filename=") + kLogFile, std::string("log_rotation_age=0"),
                              std::string("log_rotation_size=0")})
    arguments.insert(arguments.end(), {"-c", setting});
  return arguments;
}

bool TPostgreSQLService::MakeDataFolderIfMissing(const std::string& folder) {
  if (platform::DirectoryExists(folder) && !FolderIsEmpty(folder)) return true;
  Log(1, Format("%s %s: no data in %s, making a new database cluster there", {"0.0.0.0", kName, folder}));
  if (int error = platform::MakeFolders(folder); error != 0) {
    ReportStartFailure(Format("the data folder %s could not be made: %s", {folder, platform::ProcessErrorText(error)}));
    return false;
  }
  // initdb wants an empty folder: our copy's marker waits outside while it runs.
  const std::string marker = folder + "/" + kCopyMarkerName;
  const std::string markerAside = folder + "." + kCopyMarkerName;
  bool marked = platform::FileExists(marker);
  std::error_code ignored;
  if (marked) std::filesystem::rename(marker, markerAside, ignored);
  platform::ChildProcessOptions options;
  options.program = platform::ResolveProgram(engineFolder_ + "initdb.exe");
  options.arguments = {"-D", folder, "-U", kSuperUser, "--auth=trust", "--encoding=UTF8", "--no-locale"};
  options.workingFolder = folder;
  platform::ProgramRunResult result = platform::RunProgram(options, kInitTimeout);
  if (marked) std::filesystem::rename(markerAside, marker, ignored);
  if (result.startError == 0 && result.status && result.status->exited && result.status->code == 0) return true;
  std::string output = Trim(result.output);
  ReportStartFailure(Format("%s %s%s", {options.program, result.startError != 0 ? platform::ProcessErrorText(result.startError)
                                                                                 : platform::DescribeProgramEnd(result),
                                         output.empty() ? "" : ":\r\n" + output}));
  return false;
}

void TPostgreSQLService::RemoveLockOfADeadServer(const std::string& lock) {
  // A server killed with the program may stay a zombie where nothing reaps orphans (a container
  // without an init): the server takes its PID for a live one and refuses to start. A zombie runs
  // nothing, and the server still checks by itself that no process of the old one holds its
  // shared memory, so only its lock files go.
  std::ifstream in(lock);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z') return;
  std::error_code ignored;
  std::filesystem::remove(lock, ignored);
  Log(1, Format("%s %s: removed the lock file of a server that was killed (process %s is a zombie)",
                {"0.0.0.0", kName, std::to_string(pid)}));
}

bool TPostgreSQLService::MakeDataFolderPrivate(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    ReportStartFailure(Format("the data folder %s cannot be read: %s", {folder, platform::ProcessErrorText(errno)}));
    return false;
  }
  if ((info.st_mode & 0077) == 0) return true;
  // A copy gets the modes of the medium; the server runs only on a folder private to its user.
  if (info.st_uid == ::geteuid() && ::chmod(folder.c_str(), kPrivateFolderMode) == 0) return true;
  ReportStartFailure(Format("the data folder %s may be read by other users, and the server refuses it; "
                            "it could not be made private: %s",
                            {folder, platform::ProcessErrorText(info.st_uid == ::geteuid() ? errno : EPERM)}));
  return false;
}

bool TPostgreSQLService::WaitUntilReady() {
  const std::string socketPath = socketFolder_ + "/.s.PGSQL." + std::to_string(port_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Settings().StartTimeout);
  for (;;) {
    if (engine_.Terminated()) {
      engine_.WaitFor();
      std::string words = EngineWords();
      ReportStartFailure(words.empty() ? "the server ended at once" : "the server ended at once:\r\n" + words);
      return false;
    }
    // Through its private socket: the port might be answered by another program that took it.
    if (platform::ProbePostgres(socketPath, kReadyProbeTimeout) == platform::PostgresAnswer::Ready) {
      Log(1, Format("%s %s accepts connections on port %s", {"0.0.0.0", kName, std::to_string(port_)}));
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kReadyPollInterval);
  }
  ReportStartFailure(Format("the server did not accept a session within %s ms; it is left running",
                            {std::to_string(Settings().StartTimeout)}));
  Started = true;
  return false;
}

std::string TPostgreSQLService::EngineWords() const {
  std::string lines = ServerErrorLines(logPath_, logStart_);
  if (!lines.empty()) return lines;
  // It ended before its log was open (a setting it does not know, a folder it refuses): the
  // same command line checked by the server's own -C option says why, on its error stream.
  platform::ChildProcessOptions options;
  options.program = program_;
  options.arguments = platform::SplitCommandLine(engine_.Parameters);
  options.arguments.insert(options.arguments.end(), {"-C", "data_directory"});
  platform::ProgramRunResult result = platform::RunProgram(options, kCheckTimeout);
  std::vector<std::string> said;
  std::istringstream output(result.output);
  for (std::string line; std::getline(output, line);)
    if (!Trim(line).empty() && Trim(line) != data_.DataFolder) said.push_back(Trim(line));
  std::string text;
  for (const std::string& line : said) text += (text.empty() ? "" : "\r\n") + line;
  return text;
}

void TPostgreSQLService::ReportStartFailure(const std::string& reason) {
  ReportEngineStartFailure(*this, kName, "postgresql_error_starting", reason);
}

void TPostgreSQLService::Stop() {
  const TPostgreSQLSection& settings = Settings();
  if (settings.ODBC) {
    UninstallOdbcDrivers(*this, kName, settings.ODBCFolder);
  }
  // A server the project does not stop gets SIGTERM when the program ends (its smart shutdown).
  if (!Started || !settings.Start || !settings.ShutDownOnExit) return;
  ShutDownEngine();
  Started = false;
  std::error_code ignored;
  std::filesystem::remove_all(socketFolder_, ignored);
  data_.ClearAtShutdown(settings.Data);
}

void TPostgreSQLService::ShutDownEngine() {
  const TPostgreSQLSection& settings = Settings();
  // 1-2. pg_ctl's fast mode: sessions still open are ended rather than waited for. Run directly,
  // not through a shell.
  const std::string command = platform::ResolveProgram(engineFolder_ + "pg_ctl.exe");
  const std::string parameters = "stop -D " + Quoted(data_.DataFolder) + " -m fast";
  Log(1, Format("%s Shutting down %s: %s %s", {"0.0.0.0", kName, command, parameters}));
  TExecAndWaitThread tool;
  tool.FileName = command;
  tool.Parameters = parameters;
  tool.ShowWindow = 0;
  tool.Resume();
  tool.WaitForStart();
  if (tool.ErrorCode != 0) {
    std::string reason = SysErrorMessage(tool.ErrorCode);
    ReportEngineStopFailure(*this, kName, "postgresql_error_shuttingdown", reason);
  }
  // 3. Wait for the server itself; past each period the project's question is asked, or the
  // server is sent SIGTERM (then SIGKILL after its stop time-out).
  WaitForEngineEnd(*this, engine_, kName, settings.ShutDownTimeout, settings.ShowShutDownTimeOutMessage,
                   "postgresql_shutdown_timeout");
  tool.Terminate();
  tool.WaitFor();
}

void TPostgreSQLService::CheckSettings(TSettingsCheck& check) const {
  const TPostgreSQLSection& settings = Settings();
  if (!settings.Start) return;
  const std::string folder =
      settings.DemonDir.empty() ? kDefaultEngineFolder : Owner.EnvVars.ExpandPathWithDelimiter(settings.DemonDir);
  std::string program = platform::ResolveProgram(folder + "postmaster.exe");
  if (!platform::FileExists(program)) program = platform::ResolveProgram(folder + "postgres.exe");
  check.NeedsProgram(kName, "DemonDir", program, "Debian package postgresql-15");
  if (!settings.FindFreePort) check.NeedsPort(kName, "Port", kLoopback, settings.Port);
}

}  // namespace quorvel
