#include "services/engines/uFirebirdService.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "config/uQuorvelHTTPIni.h"
#include "platform/CommandLine.h"
#include "platform/Digest.h"
#include "platform/FirebirdProbe.h"
#include "platform/FolderTree.h"
#include "platform/Folders.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/ProgramRun.h"
#include "platform/Strings.h"
#include "platform/TextEncoding.h"
#include "services/core/uEngineControl.h"
#include "services/core/uEnginesLeftBehind.h"
#include "services/core/uFreePort.h"
#include "services/engines/uFirebirdConfig.h"
#include "services/engines/uJavaEngine.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "Firebird";
constexpr const char* kLoopback = "127.0.0.1";
constexpr int kPortSearchCount = 1000;
// Debian's Firebird 3 server (firebird3.0-server), for a project that names none, and the tool
// that makes a security database (firebird3.0-utils).
constexpr const char* kSystemServer = "/usr/sbin/firebird";
constexpr const char* kIsqlProgram = "/usr/bin/isql-fb";
// The configuration files the project's engine folder may hold; Firebird 3 reads its aliases from
// databases.conf, older servers from aliases.conf.
constexpr const char* kServerConf = "firebird.conf";
constexpr const char* kDatabasesConf = "databases.conf";
constexpr const char* kAliasesConf = "aliases.conf";
constexpr const char* kSecurityDatabase = "security3.fdb";
// A security database made for a project that ships none holds this one account; the server
// listens on this machine only unless the project says otherwise.
constexpr const char* kAdministrator = "SYSDBA";
constexpr const char* kDefaultPassword = "masterkey";
constexpr const char* kLockSubfolder = "lock";
constexpr std::chrono::milliseconds kMakeSecurityTimeout{60000};
constexpr std::chrono::milliseconds kReadyProbeTimeout{250};
constexpr std::chrono::milliseconds kReadyPollInterval{5};
// The polite request went out when the stop began: once ShutDownTimeout has passed, the server
// is killed at once.
constexpr std::chrono::milliseconds kKillAfterPoliteStop{0};

const TFirebirdSection kNoSettings{};

std::string TextOf(const std::string& path) {
  try {
    return platform::ReadTextFile(path).value_or("");
  } catch (const std::exception&) {
    return "";
  }
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// Where to look for the server: the address it binds, when that is one address of this machine.
std::string ProbeAddressFor(const std::string& bindAddress) {
  if (bindAddress.empty() || bindAddress == "0.0.0.0" || bindAddress == "::" || SameText(bindAddress, "localhost"))
    return kLoopback;
  return bindAddress;
}

std::string DescribeEnd(const std::optional<platform::ExitStatus>& status) {
  if (!status) return "its end was not seen";
  return status->exited ? "exited with code " + std::to_string(status->code)
                        : "ended by signal " + std::to_string(status->signal);
}

}  // namespace

TFirebirdService::TFirebirdService(TQuorvelServiceList& owner)
    : TQuorvelService(owner), data_(*this, "firebird", kName), engineCopy_(*this, "firebird", kName) {
  // A project that ships no data (or no engine folder) starts with empty folders.
  data_.MissingSourceGivesEmptyTarget = true;
  engineCopy_.MissingSourceGivesEmptyTarget = true;
  engineCopy_.Versioned = false;
}

TFirebirdService::~TFirebirdService() {
  engine_.Terminate();
  engine_.WaitFor();
  // Without a log line: the log may be gone by now.
  if (!runFolder_.empty()) platform::RemoveTree(runFolder_);
}

const TFirebirdSection& TFirebirdService::Settings() const { return Ini ? Ini->Firebird : kNoSettings; }

void TFirebirdService::ReportStartFailure(const std::string& reason) {
  ReportEngineStartFailure(*this, kName, "firebird_error_starting", reason);
}

bool TFirebirdService::Start() {
  const TFirebirdSection& settings = Settings();
  if (Ini) ShowWarnings = Ini->Warnings.FirebirdService;
  if (settings.ODBC) InstallOdbcDrivers(*this, kName, settings.ODBCFolder);
  if (!settings.Start) return true;

  // 1-2. The engine and data folders, in place or copied.
  bool ok = true;
  if (!PrepareFolders(ok)) return false;
  if (!ok) return true;

  // 3. Published before anything names them: the configuration files may.
  PublishVariable(*this, "FIREBIRD_BASEDIR", engineFolder_);
  PublishVariable(*this, "FIREBIRD_DATADIR", dataFolder_);
  PublishVariable(*this, "FIREBIRD_DATABASEVERSION", std::to_string(settings.Data.DatabaseVersion));

  // 4. The application runs the engine itself.
  if (settings.UseEmbedded) {
    Log(1, Format("%s %s runs embedded in the application: no server is started", {"0.0.0.0", kName}));
    return true;
  }
  StopEnginesLeftBehindOnce(*this);
  RemoveRunFoldersLeftBehind();

  // 5. The program and the port, published before the configuration is prepared.
  program_ = ServerProgram();
  if (!platform::FileExists(program_)) {
    ReportStartFailure(program_ + " is missing" + (settings.DemonPath.empty() ? " (firebird3.0-server)" : ""));
    return true;
  }
  port_ = settings.Port;
  if (settings.FindFreePort) SearchFreePort(kLoopback, settings.Port, kPortSearchCount, port_);
  if (port_ <= 0 || IsPortInUse(kLoopback, port_)) {
    // The server would wait for the port silently rather than fail.
    ReportStartFailure(port_ <= 0 ? Format("no free port was found from %s", {std::to_string(settings.Port)})
                                  : Format("port %s is taken by another program", {std::to_string(port_)}));
    return true;
  }
  PublishVariable(*this, "FIREBIRD_PORT", std::to_string(port_));
  if (!MakeRunFolder()) return true;

  // The server, watched in the foreground (it is an application here, not a system service);
  // should the program die, it gets SIGTERM and shuts down by itself. Its root is named on its
  // command line as well, so the process table tells whose server it is.
  const std::string parameters = "-e " + platform::QuoteArgument(runFolder_);
  Log(1, Format("%s Starting %s: %s %s", {"0.0.0.0", kName, program_, parameters}));
  engine_.FileName = program_;
  engine_.Parameters = parameters;
  engine_.ShowWindow = 0;
  engine_.KeepOutput = true;
  engine_.WorkingDir = runFolder_;
  engine_.StopTimeout = std::chrono::milliseconds(std::max(settings.ShutDownTimeout, 1000));
  engine_.Engine = platform::EngineRegistration{Ini ? Ini->Main.ProjectID : "", dataFolder_, ""};
  engine_.Resume();
  engine_.WaitForStart();
  if (engine_.ErrorCode != 0) {
    ReportStartFailure(SysErrorMessage(engine_.ErrorCode));
    RemoveRunFolder();
    return true;
  }
  if (WaitUntilReady()) Started = true;
  return true;
}

bool TFirebirdService::PrepareFolders(bool& ok) {
  const TFirebirdSection& settings = Settings();
  const TQuorvelEnvVars& vars = Owner.EnvVars;
  // The data: copied unless it runs in place (or has nowhere to go); only the overwrite question.
  TDataFolderKeys keys = settings.Data;
  keys.CopyDataToHardDisk = !keys.RunLocally && !keys.DestinationDir.empty();
  keys.AskUserForCopy = false;
  if (!data_.Prepare(keys)) return false;
  if (!data_.CopyError.empty() && !data_.DataFolderUsable()) {
    ReportStartFailure("the data folder could not be copied: " + data_.CopyError);
    ok = false;
    return true;
  }
  dataFolder_ = data_.DataFolder;
  if (dataFolder_.empty()) {
    ReportStartFailure("no data folder is set ([Firebird] DataDir, or DestinationDataDir for a copy)");
    ok = false;
    return true;
  }
  if (int error = platform::MakeFolders(dataFolder_); error != 0) {
    ReportStartFailure(Format("the data folder %s could not be made: %s", {dataFolder_, platform::ProcessErrorText(error)}));
    ok = false;
    return true;
  }

  // The engine folder: copied to DestinationDir beside the data (never for the embedded engine,
  // which the application loads itself), else used where it is.
  engineFolder_ = vars.ExpandPathNoDelimiter(settings.BaseDir);
  engineIsOurCopy_ = false;
  if (!keys.RunLocally && !settings.UseEmbedded && !settings.BaseDir.empty() && !settings.DestinationDir.empty()) {
    TDataFolderKeys engineKeys = settings.Data;
    engineKeys.DataDir = settings.BaseDir;
    engineKeys.DestinationDir = settings.DestinationDir;
    engineKeys.CopyDataToHardDisk = true;
    engineKeys.UseInteractiveInstall = false;
    engineKeys.AskUserForCopy = false;
    engineKeys.AskUserForOverwrite = false;
    // A destination the user chose is kept for later starts, and so is the engine beside it.
    if (keys.UseInteractiveInstall) engineKeys.ClearOnShutDown = false;
    engineCopy_.Prepare(engineKeys);
    if (!engineCopy_.CopyError.empty() && !engineCopy_.DataFolderUsable()) {
      ReportStartFailure("the engine folder could not be copied: " + engineCopy_.CopyError);
      ok = false;
      return true;
    }
    engineFolder_ = engineCopy_.DataFolder;
    engineIsOurCopy_ = true;
  }
  return true;
}

std::string TFirebirdService::ServerProgram() const {
  const TFirebirdSection& settings = Settings();
  const TQuorvelEnvVars& vars = Owner.EnvVars;
  if (settings.DemonPath.empty()) return kSystemServer;
  // A server inside the engine folder runs from the same place in the copy; a program elsewhere
  // (the system's server) runs as named.
  if (engineIsOurCopy_) {
    const std::string written = ReplaceAll(settings.DemonPath, "\\", "/");
    std::string base = ReplaceAll(settings.BaseDir, "\\", "/");
    if (!base.ends_with('/')) base += '/';
    const std::string inside = ReplaceAllNoCase(written, base, "");
    if (inside != written) return platform::ResolveProgram(engineFolder_ + "/" + vars.ExpandPathNoDelimiter(inside));
  }
  return platform::ResolveProgram(vars.ExpandPathNoDelimiter(settings.DemonPath));
}

std::string TFirebirdService::RunFolderPrefix() const {
  // One project runs once at a time: what an earlier run of it left is known by the prefix.
  return std::string("firebird-") + platform::Sha1Hex(Ini ? Ini->Main.ProjectID : "").substr(0, 12) + "-";
}

void TFirebirdService::RemoveRunFoldersLeftBehind() {
  std::error_code error;
  std::string parent;
  try {
    parent = platform::RuntimeFolder();
  } catch (const std::exception&) {
    return;  // MakeRunFolder says why
  }
  for (const auto& entry : fs::directory_iterator(parent, error)) {
    if (!entry.path().filename().string().starts_with(RunFolderPrefix()) || !entry.is_directory(error)) continue;
    platform::RemoveTree(entry.path().string());
    Log(2, Format("%s %s: removed %s, the private root of a run that was killed", {"0.0.0.0", kName, entry.path().string()}));
  }
}

bool TFirebirdService::MakeRunFolder() {
  const TQuorvelEnvVars& vars = Owner.EnvVars;
  try {
    runFolder_ = platform::MakeUniquePrivateFolder(platform::RuntimeFolder(), RunFolderPrefix());
  } catch (const std::exception& error) {
    ReportStartFailure(std::string("no private folder for the server's configuration: ") + error.what());
    return false;
  }
  const std::string templates = engineFolder_.empty() ? "" : engineFolder_ + "/";
  // firebird.conf: the project's, with the port (and, unless it says otherwise, the loopback
  // address and the security database) set, and its variables expanded.
  const std::string conf = runFolder_ + "/" + kServerConf;
  bool ok = WriteText(conf, templates.empty() ? "" : TextOf(templates + kServerConf));
  SetRemoteServicePort(conf, port_);
  std::string text = TextOf(conf);
  if (!FirebirdConfSets(text, "RemoteBindAddress")) text = FirebirdConfWithSetting(text, "RemoteBindAddress", kLoopback);
  std::string securityToMake;
  if (!PrepareSecurityDatabase(text, securityToMake)) return false;
  ok = ok && WriteText(conf, text);
  ExpandFileVariables(conf, [&](const std::string& raw) { return vars.Expand(raw); });
  probeAddress_ = ProbeAddressFor(FirebirdConfValue(TextOf(conf), "RemoteBindAddress"));
  // The aliases, expanded; the server reads databases.conf, so aliases.conf alone serves as that.
  const bool hasDatabases = !templates.empty() && platform::FileExists(templates + kDatabasesConf);
  for (const std::string name : {kDatabasesConf, kAliasesConf}) {
    if (templates.empty() || !platform::FileExists(templates + name)) continue;
    std::vector<std::string> targets{name};
    if (name == kAliasesConf && !hasDatabases) targets.push_back(kDatabasesConf);
    for (const std::string& target : targets) {
      ok = ok && WriteText(runFolder_ + "/" + target, TextOf(templates + name));
      ExpandFileVariables(runFolder_ + "/" + target, [&](const std::string& raw) { return vars.Expand(raw); });
    }
  }
  if (!ok) {
    ReportStartFailure("the server's configuration could not be written in " + runFolder_);
    RemoveRunFolder();
    return false;
  }
  // The server and the clients started from here on read this root; its locks are its own.
  SetChildEnvironment("FIREBIRD", runFolder_);
  SetChildEnvironment("FIREBIRD_LOCK", runFolder_ + "/" + kLockSubfolder);
  platform::MakeFolders(runFolder_ + "/" + kLockSubfolder);
  if (!securityToMake.empty() && !MakeSecurityDatabase(securityToMake)) {
    RemoveRunFolder();
    return false;
  }
  return true;
}

bool TFirebirdService::PrepareSecurityDatabase(std::string& configuration, std::string& toMake) {
  // One the project names itself stays its own business.
  if (FirebirdConfSets(configuration, "SecurityDatabase")) return true;
  // The project's own, where it ships one: in place when the server may write it (it opens it for
  // writing, or refuses to start), else a copy of this run.
  std::string path = engineFolder_.empty() ? "" : engineFolder_ + "/" + kSecurityDatabase;
  if (!path.empty() && platform::FileExists(path) && !platform::FileWritable(path)) {
    const std::string copy = runFolder_ + "/" + kSecurityDatabase;
    std::error_code error;
    fs::copy_file(path, copy, error);
    if (!error) fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
    if (error) {
      ReportStartFailure(Format("the security database %s cannot be written, nor copied: %s", {path, error.message()}));
      RemoveRunFolder();
      return false;
    }
    Log(1, Format("%s %s: the security database %s cannot be written; this run uses a copy of it", {"0.0.0.0", kName, path}));
    path = copy;
  }
  // None shipped: made in our copy of the engine folder (kept, with its accounts, for later
  // starts), else in this run's root; never in the project's own folder.
  if (path.empty() || !platform::FileExists(path)) {
    path = (engineIsOurCopy_ ? engineFolder_ : runFolder_) + "/" + kSecurityDatabase;
    if (!platform::FileExists(path)) toMake = path;
  }
  configuration = FirebirdConfWithSetting(configuration, "SecurityDatabase", path);
  return true;
}

bool TFirebirdService::MakeSecurityDatabase(const std::string& path) {
  Log(1, Format("%s %s: no security database, making %s with the account %s", {"0.0.0.0", kName, path, kAdministrator}));
  // The embedded engine makes it, with the same root (and so the same configuration) as the server.
  const std::string script = runFolder_ + "/make-security.sql";
  const std::string sql = Format("CREATE DATABASE '%s' USER '%s';\nCREATE USER %s PASSWORD '%s' USING PLUGIN Srp;\nCOMMIT;\n",
                                 {path, kAdministrator, kAdministrator, kDefaultPassword});
  if (!WriteText(script, sql)) {
    ReportStartFailure("the security database's script could not be written in " + runFolder_);
    return false;
  }
  platform::ChildProcessOptions options;
  options.program = kIsqlProgram;
  options.arguments = {"-q", "-b", "-i", script};
  options.workingFolder = runFolder_;
  platform::ProgramRunResult result = platform::RunProgram(options, kMakeSecurityTimeout);
  std::error_code ignored;
  fs::remove(script, ignored);
  if (result.startError == 0 && result.status && result.status->exited && result.status->code == 0) return true;
  fs::remove(path, ignored);
  const std::string output = Trim(result.output);
  ReportStartFailure(Format("the security database could not be made: %s %s%s",
                            {options.program,
                             result.startError != 0 ? platform::ProcessErrorText(result.startError) + " (firebird3.0-utils)"
                                                    : platform::DescribeProgramEnd(result),
                             output.empty() ? "" : ":\r\n" + output}));
  return false;
}

bool TFirebirdService::WaitUntilReady() {
  const int timeout = Settings().StartTimeout;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  platform::FirebirdAnswer last = platform::FirebirdAnswer::NoAnswer;
  for (;;) {
    if (engine_.Terminated()) {
      engine_.WaitFor();
      const std::string words = EngineOutputTail(engine_);
      ReportStartFailure(words.empty() ? "the server ended at once (" + DescribeEnd(engine_.EndStatus()) + ")"
                                       : "the server ended at once:\r\n" + words);
      RemoveRunFolder();
      return false;
    }
    // Its own protocol's answer: the port alone might be held by another program.
    last = platform::ProbeFirebird(probeAddress_, port_, kReadyProbeTimeout);
    if (last == platform::FirebirdAnswer::Ready) {
      Log(1, Format("%s %s accepts connections on port %s", {"0.0.0.0", kName, std::to_string(port_)}));
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kReadyPollInterval);
  }
  if (last == platform::FirebirdAnswer::NotFirebird) {
    // Another program took the port first: this server would wait for it for ever.
    ReportStartFailure(Format("port %s was taken by another program before the server could listen on it",
                              {std::to_string(port_)}));
    ShutDownEngine(false);
    RemoveRunFolder();
    return false;
  }
  ReportStartFailure(Format("the server did not answer within %s ms; it is left running", {std::to_string(timeout)}));
  return true;
}

void TFirebirdService::Stop() {
  const TFirebirdSection& settings = Settings();
  if (settings.ODBC) UninstallOdbcDrivers(*this, kName, settings.ODBCFolder);
  if (Started && settings.Start && !settings.UseEmbedded) {
    // Its root goes at the end of the run, so the server ends now either way.
    if (settings.ShutDownOnExit) Log(1, Format("%s Closing %s", {"0.0.0.0", kName}));
    else Log(1, Format("%s %s is not stopped by the project; it gets the polite signal as the program ends", {"0.0.0.0", kName}));
    ShutDownEngine(settings.ShutDownOnExit);
    Started = false;
  }
  RemoveRunFolder();
  if (!settings.Start || !settings.ShutDownOnExit) return;
  // The copies, once the server has ended: one question for both.
  TDataFolderKeys keys = settings.Data;
  const bool dataAsks = data_.HasCopyToClear(keys);
  if (!data_.ClearAtShutdown(keys)) return;
  if (dataAsks) keys.AskUserForClearOnShutDown = false;
  engineCopy_.ClearAtShutdown(keys);
}

void TFirebirdService::ShutDownEngine(bool projectStopsIt) {
  const TFirebirdSection& settings = Settings();
  // SIGTERM: the server closes its databases and ends. Past each period the project's question,
  // or the kill.
  engine_.AskToEnd();
  engine_.StopTimeout = kKillAfterPoliteStop;
  WaitForEngineEnd(*this, engine_, kName, settings.ShutDownTimeout, projectStopsIt && settings.ShowShutDownTimeOutMessage,
                   "firebird_shutdown_timeout");
  Log(1, Format("%s %s has stopped (%s)", {"0.0.0.0", kName, DescribeEnd(engine_.EndStatus())}));
}

void TFirebirdService::RemoveRunFolder() {
  if (runFolder_.empty()) return;
  platform::RemoveTree(runFolder_);
  Log(2, Format("%s %s: the private root %s was removed", {"0.0.0.0", kName, runFolder_}));
  runFolder_.clear();
}

}  // namespace quorvel
