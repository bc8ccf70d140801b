/*
 * Drives the program from construction to exit. The constructor prepares the working folder, PATH
 * and service list; StartUp runs the numbered steps of RunStartUpSteps, and each failing check
 * ends through Fail with an exit code and a quit of the main loop; Shutdown removes the PID file
 * and stops the services. Started records whether a stop is due, and FailStartUp and a failed
 * StartAll set it before calling Shutdown so that partly started services are stopped too. After
 * start-up, other copies reach this one through HandleAppMessage, and the services log through
 * LogEvent into LogFile at the level the configuration sets.
 */
#include "app/uQuorvelServer.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "app/uAboutBox.h"
#include "app/uCrashReporter.h"
#include "app/uForceFolder.h"
#include "app/uParamsParser.h"
#include "app/uShellOpen.h"
#include "config/uIniValues.h"
#include "app/uStartupDialogs.h"
#include "platform/AppLifecycle.h"
#include "platform/DenyWriteFile.h"
#include "platform/Digest.h"
#include "platform/EventLoop.h"
#include "platform/Folders.h"
#include "platform/Format.h"
#include "platform/InstanceChannel.h"
#include "platform/MachineInfo.h"
#include "platform/NetworkProbe.h"
#include "platform/Paths.h"
#include "platform/ProcessEnvironment.h"
#include "platform/Strings.h"
#include "services/desktop/uBrowserService.h"
#include "services/desktop/uLockCDService.h"
#include "services/desktop/uSplashScreenService.h"

namespace quorvel {

// PidFileContent walks these sixteen names twice, so the file has 32 lines, and each PRODUCT_ line
// carries the same value as its QUORVEL_ line because both read the QUORVEL_ variable.
const char* const kPidFileVariables[16] = {
    "HOSTNAME",         "MYSQL_PORT",       "FIREBIRD_PORT",        "POSTGRESQL_PORT",
    "SMTPSERVER_PORT",  "ASPNETSERVER_PORT", "WEBSERVER_PORT",      "TOMCAT_PORT",
    "HSQLDB_PORT",      "ZOPE_HTTP_PORT",   "ZOPE_FTP_PORT",        "SSLWEBSERVER_PORT",
    "RAILO_PORT",       "ORACLEXE_TNS_PORT", "ORACLEXE_MTS_PORT",   "ORACLEXE_HTTP_PORT"};

namespace {

// When [Main] OnSecondInstance equals this text (letter case ignored), a second copy asks the
// running one to open its home page instead of opening a command.
constexpr const char* kPreviousInstanceMarker = "##PREVIOUS_INSTANCE##";
constexpr const char* kDefaultProductName = "Quorvel";
// Every Linux system is classified as "6.0 or later, workstation".
constexpr int kLinuxSystemClassBit = 18;

// One entry per bit of Ini.AllowedWindowsSet(); the bit selects the entry and the key gives its
// display name in the catalogue.
struct SystemClass {
  int bit;
  const char* messageKey;
};

// Classes in the order their names are listed to the user.
constexpr SystemClass kSystemClasses[] = {
    {1, "product_os_windowsnt40presp6workstation"}, {2, "product_os_windowsnt40presp6server"},
    {3, "product_os_windowsnt40presp6advancedserver"}, {4, "product_os_windowsnt40workstation"},
    {5, "product_os_windowsnt40server"}, {6, "product_os_windowsnt40advancedserver"},
    {7, "product_os_windows95"}, {8, "product_os_windows95osr2"}, {9, "product_os_windows98"},
    {10, "product_os_windows98se"}, {11, "product_os_windows2000pro"}, {12, "product_os_windows2000server"},
    {13, "product_os_windows2000advancedserver"}, {14, "product_os_windowsme"}, {15, "product_os_windowsxppro"},
    {16, "product_os_windows2003server"}, {17, "product_os_windows2003advancedserver"},
    {18, "product_os_windowsvista"}, {19, "product_os_windows2008server"}};

// The program's MD5, remembered in the private runtime folder between starts.
std::string ProgramHash() {
  // If the runtime folder cannot be named, the hash is computed afresh with no cache; a hash that
  // cannot be made yields an empty string, which is still stored in both hash variables.
  std::string cache;
  try {
    cache = platform::RuntimeFolder() + "/program-md5";
  } catch (const std::exception&) {
    return platform::Md5FileHex(platform::ProgramPath()).value_or("");
  }
  return platform::Md5FileHexCached(platform::ProgramPath(), cache).value_or("");
}

}  // namespace

TQuorvelServer::TQuorvelServer(std::vector<std::string> arguments, std::vector<TServiceFactory> creationTable)
    : arguments_(std::move(arguments)), creationTable_(std::move(creationTable)) {
  Started = false;
  // A copy started from elsewhere still finds its files relative to its own folder.
  if (::chdir(platform::ProgramFolder().c_str()) != 0) {
  }
  // The list and its error hook exist before any start-up step, so errors the list handles during
  // start-up already reach the crash reporter.
  Services = std::make_unique<TQuorvelServiceList>();
  Services->OnHandledError = [](const std::exception& error) { TCrashReporter::Instance().ReportHandled(error); };
  auto& environment = platform::ProcessEnvironment::Instance();
  std::string folder = platform::ProgramFolder();
  // The program's dlls and activex folders go ahead of the inherited PATH: with folder /opt/q and
  // PATH /usr/bin the result is /opt/q/dlls:/opt/q/activex:/usr/bin, and with no PATH only the
  // first two.
  std::string path = folder + "/dlls:" + folder + "/activex";
  std::string previous = environment.Get("PATH").value_or("");
  environment.Set("PATH", previous.empty() ? path : path + ":" + previous);
  // Ini still holds its defaults here; step 12 sets the name again once the file has been read.
  Messages.SetProductName(Ini.CoBrand.ProductName);
  Services->SetIni(&Ini);
}

// Stops the services only if start-up finished or set Started itself; an exception while the list
// is destroyed is swallowed so the log file is still closed.
TQuorvelServer::~TQuorvelServer() {
  if (Started) Shutdown();
  try {
    Services.reset();
  } catch (...) {
  }
  LogFile.Close();
}

std::string TQuorvelServer::ProgramIniPath() const { return platform::ProgramFolder() + "/http.ini"; }

void TQuorvelServer::Show(const std::string& text, bool localizedButtons) {
  ShowStartupError(localizedButtons ? &Messages : nullptr, text);
}

// Records the exit code and quits the main loop; returns false so a step can end start-up with
// return Fail(n).
bool TQuorvelServer::Fail(int exitCode) {
  exitCode_ = exitCode;
  TerminateApp();
  return false;
}

// terminating_ makes a later quit request from another copy do nothing; the events already queued
// are then processed once.
void TQuorvelServer::TerminateApp() {
  terminating_ = true;
  platform::EventLoop::Main().Quit();
  platform::EventLoop::Main().ProcessPending();
}

// Runs before any localized message can be shown, so its own error box gets no catalogue; any
// exception, including the missing-file one thrown here, becomes that box and a false result.
bool TQuorvelServer::LoadMessages() {
  std::string path = platform::ProgramFolder() + "/messages.ini";
  try {
    if (!platform::FileExists(path)) throw std::runtime_error(Format("Cannot open file %s.", {path}));
    Messages.LoadFromFile(path);
    Messages.SelectLanguage();
    Messages.ReplaceEol = true;
    return true;
  } catch (const std::exception& error) {
    ShowStartupError(nullptr, Format("Unable to load the messages file: %s.\r\n%s", {path, error.what()}));
    return false;
  }
}

bool TQuorvelServer::CheckNetworkStack() {
  if (platform::NetworkStackAvailable()) return true;
  Show(Format(Messages.GetMessage("winsock_version_invalid"), {ProgramIniPath()}));
  return false;
}

// Passes at once when the Linux bit (18) is allowed. Otherwise the allowed classes are named in
// table order: with bits 15 and 16 set, the list is the texts for product_os_windowsxppro and
// product_os_windows2003server joined by the separator.
bool TQuorvelServer::CheckSystemClass() {
  uint32_t allowed = Ini.AllowedWindowsSet();
  if (allowed & (1u << kLinuxSystemClassBit)) return true;
  if (ShowMainWarnings) {
    std::string list, separator = Messages.GetMessage("product_os_separator");
    for (const auto& systemClass : kSystemClasses)
      if (allowed & (1u << systemClass.bit)) list += Messages.GetMessage(systemClass.messageKey) + separator;
    // The loop leaves one separator after the last name; it is cut here, and an empty list stays
    // empty.
    if (!list.empty()) list.resize(list.size() - separator.size());
    Show(Format(Messages.GetMessage("product_invalid_windows_version"), {list}));
  }
  return false;
}

bool TQuorvelServer::CheckDriveType() {
  auto drive = platform::DriveTypeOf(platform::ProgramFolder());
  // CanRunFrom 0 allows only removable and CD drives, 1 only other drives; any other value allows
  // both.
  if (Ini.Main.CanRunFrom == 0 && drive != platform::DriveType::Removable && drive != platform::DriveType::CdRom) {
    if (ShowMainWarnings) Show(Messages.GetMessage("product_canrunfrom_cdrom"));
    return false;
  }
  if (Ini.Main.CanRunFrom == 1 && (drive == platform::DriveType::Removable || drive == platform::DriveType::CdRom)) {
    if (ShowMainWarnings) Show(Messages.GetMessage("product_canrunfrom_hd"));
    return false;
  }
  return true;
}

bool TQuorvelServer::TakeSingleInstanceLock() {
  // The lock name is Quorvel plus the project id, so copies of different projects do not block
  // each other.
  instanceLock_ = platform::SingleInstanceLock::Acquire("Quorvel" + Ini.Main.ProjectID, platform::RuntimeFolder());
  if (instanceLock_) return true;
  const std::string& onSecond = Ini.Main.OnSecondInstance;
  if (SameText(onSecond, kPreviousInstanceMarker)) {
    platform::InstanceChannel(platform::RuntimeFolder() + "/instances")
        .Broadcast(platform::kOpenHomePageMessage, Ini.Main.ProjectID);
  } else if (!onSecond.empty()) {
    // Any other non-empty value is a command, expanded and opened; an empty value does nothing.
    // Either way start-up then ends with exit code 0.
    ShellOpen(Services->EnvVars.Expand(onSecond));
  }
  return false;
}

void TQuorvelServer::ApplyEnvVars() {
  auto& environment = platform::ProcessEnvironment::Instance();
  for (const auto& [name, value] : Ini.EnvVars) environment.Set(name, Services->EnvVars.Expand(value));
}

// An exception out of any step becomes FailStartUp with its message and exit code 1.
bool TQuorvelServer::StartUp() {
  try {
    return RunStartUpSteps();
  } catch (const std::exception& error) {
    return FailStartUp(error.what());
  }
}

bool TQuorvelServer::FailStartUp(const std::string& reason) {
  // Whatever did start is stopped, so nothing it launched outlives us.
  Started = true;
  Shutdown();
  // Shown even with [Warnings] Main off: this is why the program ends, not a warning.
  const std::string pattern = Messages.GetMessageDef("product_startup_failed", Messages.ProductName + " cannot start:\r\n%s");
  // Buttons are localized only when the catalogue loaded; the default pattern is used when the key
  // is absent.
  Show(Format(pattern, {reason}), Messages.IsLoaded());
  return Fail(1);
}

bool TQuorvelServer::RunStartUpSteps() {
  // Until the file is read, every check shows its warning.
  ShowMainWarnings = true;
  // 2. Message catalogue.
  if (!LoadMessages()) return Fail(1);
  // 3. Network stack.
  if (!CheckNetworkStack()) return Fail(1);
  // 4. Crash reporter: the defaults now; the file's values once it has been read (step 10).
  TCrashReporter::Instance().ApplyOptions(OptionsFromIni(Ini.ExceptionLog),
                                          [this](std::string_view text) { return Services->EnvVars.Expand(text); });
  // 5. Command line.
  TParamsParser params(arguments_);
  // 6. Configuration path.
  iniPath_ = params.Has("f") ? platform::ToNativePath(Services->EnvVars.Expand(params.Value("f"))) : ProgramIniPath();
  // 7. Home page from the command line.
  if (params.Has("u")) Services->HomePageUrl = params.Value("u");
  // 8. Stop every running copy.
  if (params.Has("q")) {
    // -q only signals the running copies and ends this one with code 0; no configuration is read.
    platform::InstanceChannel(platform::RuntimeFolder() + "/instances").Broadcast(platform::kQuitMessage, "");
    return Fail(0);
  }
  // 9 and 10. The configuration; a missing file leaves the defaults.
  try {
    // The raw file is read for [Warnings] Main before the full load, so a load error is shown or
    // hidden as that file asks.
    if (platform::FileExists(iniPath_)) {
      TIniDocument warnings = TIniDocument::LoadFile(iniPath_);
      ShowMainWarnings = ReadIniBool(warnings, "Warnings", "Main", true);
    }
    Ini.Load(iniPath_);
  } catch (const std::exception&) {
    if (ShowMainWarnings) Show(Format(Messages.GetMessage("httpini_error_loading"), {iniPath_}));
    return Fail(1);
  }
  // Second call: the crash reporter now gets the file's [ExceptionLog] options.
  TCrashReporter::Instance().ApplyOptions(OptionsFromIni(Ini.ExceptionLog),
                                          [this](std::string_view text) { return Services->EnvVars.Expand(text); });
  // 11. Warnings and the project identity.
  ShowMainWarnings = Ini.Warnings.Main;
  SetProjectIdentifier(Ini.Main.ProjectID);
  // 12. Product name and title.
  Messages.SetProductName(Ini.CoBrand.ProductName);
  // The title carries the project id; step 19 may replace it with the trimmed product name alone.
  platform::SetProcessTitle(Messages.ProductName + " [" + Ini.Main.ProjectID + "]");
  // 13. Log file.
  if (Ini.WebServer.LogLevel > 0) {
    // The file is opened only for LogLevel above 0; LogEvent checks the level again for each line.
    LogFile.FileName = platform::ToNativePath(Services->EnvVars.Expand(Ini.WebServer.LogPath));
    LogFile.Open();
  }
  // 14 and 15. System class and drive type.
  if (!CheckSystemClass()) return Fail(1);
  if (!CheckDriveType()) return Fail(1);
  // 16. One copy per project.
  if (!TakeSingleInstanceLock()) return Fail(0);
  // 17. Program-wide variables.
  Services->Variables.Set("QUORVEL_INIPATH", iniPath_);
  Services->Variables.Set("PRODUCT_INIPATH", iniPath_);
  // Each value is stored under both a QUORVEL_ and a PRODUCT_ name, like the volume serial below.
  std::string hash = ProgramHash();
  Services->Variables.Set("QUORVEL_HASH", hash);
  Services->Variables.Set("PRODUCT_HASH", hash);
  // 18. Every service, in the fixed order.
  for (const auto& create : creationTable_) Services->Add(create(*Services));
  // 19. Title.
  if (!Trim(Ini.CoBrand.ProductName).empty()) platform::SetProcessTitle(Trim(Ini.CoBrand.ProductName));
  // 20. Volume serial.
  std::string volume = std::to_string(platform::VolumeSerialOf(platform::ProgramFolder()));
  Services->Variables.Set("QUORVEL_VOLUME_ID", volume);
  Services->Variables.Set("PRODUCT_VOLUME_ID", volume);
  // 21. [EnvVars], first pass.
  ApplyEnvVars();
  // 22. Start the services.
  Services->SetIni(&Ini);
  Services->Messages = &Messages;
  Services->ShowWarnings = true;
  Services->OnLog = [this](const void* sender, uint8_t level, const std::string& text) { LogEvent(sender, level, text); };
  // A failed StartAll ends with exit code 1 but without FailStartUp's message box; Started is set
  // so Shutdown stops what did start.
  if (!Services->StartAll()) {
    // The services that did start are stopped too, so nothing they launched outlives us.
    Started = true;
    Shutdown();
    return Fail(1);
  }
  // The splash screen is told only after every service has started.
  if (auto* splash = Services->FindService<TSplashScreenService>()) splash->StartupFinished();
  // 23 and 24. Environment once more, then [EnvVars] again with the services' variables.
  Services->ExportVariables();
  ApplyEnvVars();
  // 25. PID file.
  WritePidFile();
  // 26.
  platform::EventLoop::Main().ProcessPending();
  // Started becomes true only here, after the PID file step, whether or not that file was written.
  Started = true;
  return true;
}

// Each line is prefix, name, "=" and value, ended by CR LF.
std::string TQuorvelServer::PidFileContent() const {
  std::string content;
  for (const char* prefix : {"QUORVEL_", "PRODUCT_"})
    for (const char* name : kPidFileVariables)
      content += std::string(prefix) + name + "=" + Services->Variables.Value(std::string("QUORVEL_") + name) + "\r\n";
  return content;
}

// An empty PIDFile setting means no file. On success the descriptor stays open in PidStream, which
// RemovePidFile needs; any failure is logged at level 2, shown when warnings are on, and clears
// PidFileName so nothing is removed later. Start-up carries on either way.
void TQuorvelServer::WritePidFile() {
  PidFileName = platform::ToNativePath(Trim(Services->EnvVars.Expand(Ini.Main.PIDFile)));
  if (PidFileName.empty()) return;
  std::string error;
  if (!ForceFolder(platform::FolderOf(PidFileName), [this](const std::string& note) { LogEvent(this, 2, note); })) {
    error = Format("Cannot create folder %s", {platform::FolderOf(PidFileName)});
  } else {
    int openError = 0;
    platform::UniqueFd fd = platform::OpenDenyWrite(PidFileName, platform::DenyWriteMode::Truncate, &openError);
    if (!fd.Valid()) {
      error = std::strerror(openError);
    } else {
      std::string content = PidFileContent();
      if (::write(fd.Get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        error = std::strerror(errno);
      else
        PidStream = std::move(fd);
    }
  }
  if (error.empty()) return;
  std::string text = Format(Messages.GetMessage("product_pid_error"), {error});
  LogEvent(this, 2, text);
  if (ShowMainWarnings) Show(text);
  PidFileName.clear();
}

void TQuorvelServer::RemovePidFile() {
  // Device and inode of the held descriptor are compared with the path: if the file has been
  // replaced since, it stays and only this copy's descriptor is closed.
  if (PidFileName.empty() || !PidStream.Valid()) return;
  // Remove the file only while it is still the one this copy wrote.
  struct stat held{}, onDisk{};
  if (::fstat(PidStream.Get(), &held) == 0 && ::stat(PidFileName.c_str(), &onDisk) == 0 &&
      held.st_dev == onDisk.st_dev && held.st_ino == onDisk.st_ino)
    ::unlink(PidFileName.c_str());
  PidStream.Reset();
}

void TQuorvelServer::Shutdown() {
  // The PID file goes first, then the services only if started, then the splash screen; Started is
  // cleared so a second call does not stop the services again.
  RemovePidFile();
  if (Started) Services->StopAll();
  if (auto* splash = Services->FindService<TSplashScreenService>()) splash->ShutdownFinished();
  Started = false;
}

void TQuorvelServer::LogEvent(const void*, uint8_t level, const std::string& text) {
  try {
    // LogLevel 2 writes every line, 1 only level-1 lines, any other value none; so level-2 notes
    // appear only at setting 2.
    int configured = Ini.WebServer.LogLevel;
    if ((configured == 1 && level == 1) || configured == 2)
      LogFile.Write(FormatLogLine(std::chrono::system_clock::now(), text));
  } catch (...) {
    // The log never stops the program.
  }
}

void TQuorvelServer::HandleAppMessage(const std::string& message, const std::string& argument) {
  try {
    if (message == platform::kOpenHomePageMessage) {
      // The home page opens only when the browser may open it, and only for a request whose
      // trimmed id matches this project.
      if (!Ini.Browser.OpenUrl && !Ini.Browser.AlwaysOpenUrlOnSecondInstance) return;
      if (Trim(argument) == Ini.Main.ProjectID) ShowHomePage();
    } else if (message == platform::kQuitMessage) {
      // Quit requests are ignored until start-up has finished and once this copy is already
      // ending.
      if (Started && !terminating_) platform::RequestMainFormClose();
    }
  } catch (...) {
  }
}

void TQuorvelServer::ShowHomePage() {
  try {
    // Nothing opens before the services have started.
    if (!Services->Started) return;
    if (auto* browser = Services->FindService<TBrowserService>()) browser->OpenBrowser(Services->HomePageUrl);
  } catch (...) {
  }
}

bool TQuorvelServer::GetDriveLocked() {
  auto* lock = Services->FindService<TLockCDService>();
  // Without a lock service the drive reads as unlocked, and setting it does nothing.
  return lock ? lock->DriveLocked() : false;
}

void TQuorvelServer::SetDriveLocked(bool value) {
  if (auto* lock = Services->FindService<TLockCDService>()) lock->SetDriveLocked(value);
}

void TQuorvelServer::ShowAbout() {
  TAboutBox about;
  // The about image path is expanded relative to the program and converted to the native form
  // first.
  about.ShowModal(platform::ToNativePath(ExpandProgramPath(Ini.Main.AboutBox)), Ini.Main.MaskColor, Messages.ProductName);
}

}  // namespace quorvel
