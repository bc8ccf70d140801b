/*
 * Configures, starts and stops the embedded HTTP server from the project's ini. The constructor
 * wires the server, SSI processor, alias handler and CGI runner to one another and loads error
 * pages. Start applies the settings, chooses and publishes the port, and activates the listener;
 * Stop deactivates it and drops the shared FastCGI pools. The port goes into the owner's variables
 * and the process environment so CGI programs see it. An idle timer, restarted on owner activity,
 * leads to AutoShutdown, which may ask the user before requesting that the main form close.
 */
#include "web/uWebServerService.h"

#include "config/uLangMessages.h"
#include "config/uQuorvelHTTPIni.h"
#include "platform/AppLifecycle.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/ProcessEnvironment.h"
#include "platform/TcpConnection.h"
#include "platform/TextEncoding.h"
#include "platform/TimeLocale.h"
#include "platform/Folders.h"
#include "services/core/uEnginesLeftBehind.h"
#include "services/core/uFreePort.h"
#include "services/desktop/uBrowserService.h"
#include "platform/Dialogs.h"
#include "services/core/uQuorvelUtily.h"
#include "web/uWebRequest.h"

namespace quorvel {
namespace {

// Pages looked for in the program's errordocs folder; one that cannot be read is absent from
// ErrorDocuments, and ErrorDocument falls back to its built-in text.
constexpr const char* kErrorDocumentNames[] = {"403.htm", "404.htm", "500.htm", "500-1.htm"};

std::string LongTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return platform::TimeLocale::Session().LongTime(local);
}

}  // namespace

TWebServerService::TWebServerService(TQuorvelServiceList& owner) : TQuorvelService(owner) {
  ApiShutdown = false;
  // The trailing delimiter is removed once here, and the server, SSI processor and CGI runner all
  // take this same root below.
  settings_.DocumentRoot = platform::ExcludeTrailingDelimiter(Owner.GetDocumentRoot());
  ShutdownTimer.SetEnabled(false);
  ShutdownTimer.OnTimer = [this] { AutoShutdown(); };
  // Each page is read only here, at construction; Start reads them from settings_ without touching
  // the disk.
  for (const char* name : kErrorDocumentNames) {
    try {
      if (auto page = platform::ReadTextFile(platform::ProgramFolder() + "/errordocs/" + name)) settings_.ErrorDocuments[name] = *page;
    } catch (const std::exception&) {
      // An unreadable page is replaced by its built-in text where it is used.
    }
  }
  HTTPServer.DocumentRoot = settings_.DocumentRoot;
  HTTPServer.ServerSoftware = "Quorvel";
  // GET requests go to CommandGet; the server's other events are set in InstallEventLog.
  HTTPServer.OnCommandGet = [this](TWebRequest& web) { CommandGet(web); };
  InstallEventLog();
  SSIHandler.SetDocumentRoot(settings_.DocumentRoot);
  SSIHandler.EnvVars = &Owner.Variables;
  AliasHandler.OnExpandPath = [this](std::string_view text) { return Owner.EnvVars.Expand(text); };
  AliasHandler.SetPathMapper(&HTTPServer.PathMapper);
  // The alias handler uses the server's path mapper and is shared by the server, the CGI runner
  // and, with SSI on, the SSI processor.
  HTTPServer.AliasHanlder = &AliasHandler;
  CGIRunner.Server = &HTTPServer;
  CGIRunner.DocumentRoot = settings_.DocumentRoot;
  // 10000 holds until Start sets the configured Timeout.
  CGIRunner.TimeOut = 10000;
  CGIRunner.ServerAdmin = kServerAdmin;
  CGIRunner.AliasHandler = &AliasHandler;
  CGIRunner.OnLog = [this](uint8_t level, const std::string& text) { Log(level, text); };
}

// Errors while deactivating are swallowed so none leaves the destructor.
TWebServerService::~TWebServerService() {
  try {
    if (HTTPServer.Active()) HTTPServer.SetActive(false);
  } catch (...) {
  }
}

void TWebServerService::InstallEventLog() {
  HTTPServer.OnConnect = [this](platform::TcpConnection& connection) {
    // Connect and disconnect lines pass through Logs(1), while exceptions are always logged.
    if (Logs(1)) Log(1, Format("%s Client connected", {platform::ClientAddressOf(&connection)}));
  };
  HTTPServer.OnDisconnect = [this](platform::TcpConnection& connection) {
    if (Logs(1)) Log(1, Format("%s Client disconnected", {platform::ClientAddressOf(&connection)}));
  };
  HTTPServer.OnException = [this](platform::TcpConnection* connection, const std::string& message) {
    Log(1, Format("%s Exception %s at %s", {platform::ClientAddressOf(connection), message, LongTimeNow()}));
  };
  HTTPServer.OnHandledError = [this](const std::exception& error) {
    if (Owner.OnHandledError) Owner.OnHandledError(error);
  };
  HTTPServer.OnCommandOther = [this](platform::TcpConnection& connection, const std::string& command,
                                     const std::string&, const std::string&) {
    Log(1, Format("%s Command other: %s", {command, platform::ClientAddressOf(&connection)}));
  };
}

// Example: LogLevel 1 passes Log(1, …) and drops Log(2, …); LogLevel 0 drops both.
bool TWebServerService::Logs(uint8_t level) const {
  // The log file's own filter: level 1 lines at LogLevel 1, every line at LogLevel 2. Without a
  // configuration every line goes to whoever listens.
  if (!Ini) return true;
  const int configured = Ini->WebServer.LogLevel;
  return configured == 2 || (configured == 1 && level == 1);
}

// Without an ini the service counts as disabled.
bool TWebServerService::IsEnabled() const { return Ini && Ini->WebServer.Start; }

void TWebServerService::ShowError(const std::string& text) const {
  if (ShowWarnings) LocalizedMessageDlg(text, TMsgDlgType::Error, {TMsgDlgBtn::OK}, "", "OK", Messages);
}

std::string TWebServerService::ErrorDocument(const std::string& name, const std::string& builtIn) const {
  auto found = settings_.ErrorDocuments.find(name);
  return found == settings_.ErrorDocuments.end() ? builtIn : found->second;
}

// Each CGI and ISAPI handler's folder is put in front of PATH in list order. Example: handlers in
// /opt/php and PATH "/usr/bin" give "/opt/php:/usr/bin". A folder shared by two handlers is added
// twice.
void TWebServerService::PrependHandlerFolders() {
  std::string folders;
  auto add = [&](const std::string& path) {
    std::string expanded = platform::ToNativePath(Owner.EnvVars.Expand(path));
    std::string folder = platform::FolderOf(expanded);
    if (!folder.empty()) folders += folder + ":";
  };
  for (const auto& cgi : Ini->WebServer.CGIList) add(cgi.Path);
  for (const auto& isapi : Ini->WebServer.ISAPIList) add(isapi.Path);
  if (folders.empty()) return;
  auto& environment = platform::ProcessEnvironment::Instance();
  std::string path = environment.Get("PATH").value_or("");
  // With an empty PATH a final ":" would add an empty entry, so it is removed.
  if (path.empty()) folders.pop_back();
  environment.Set("PATH", folders + path);
}

void TWebServerService::LoadMimeTypes() {
  std::string file = platform::ProgramFolder() + "/mimetypes.ini";
  try {
    HTTPServer.MimeTable.LoadFromFile(file);
  } catch (const std::exception& error) {
    Log(1, Format("%s The Main Web Server is unable to load the MimeTypes file: %s.", {"0.0.0.0", file}));
    ShowError(Format(Messages->GetMessage("webserver_error_mimetypes"), {file, error.what()}));
  }
  if (!HTTPServer.MimeTable.SetDefaultCharset(Ini->WebServer.DefaultCharset))
    Log(1, Format("%s DefaultCharset \"%s\" is not a charset name: text is sent without a charset.",
                  {"0.0.0.0", Ini->WebServer.DefaultCharset}));
}

// Always returns true; a failure is logged and shown rather than reported to the caller. Steps
// before the try only configure; inside it, any exception switches the listener off and drops the
// FastCGI pools.
bool TWebServerService::Start() {
  Started = false;
  // With no ini or messages nothing can be configured, and Started stays false, so Stop does
  // nothing.
  if (!Ini || !Messages) return true;
  PrependHandlerFolders();
  // PATH and the warning flag are set even when the server is disabled.
  ShowWarnings = Ini->Warnings.ForService(ClassName());
  if (!IsEnabled()) return true;
  AliasHandler.LoadAliases(Ini->WebServer.Aliases);
  settings_.DefaultDocuments = Ini->WebServer.DefaultDocuments;
  ShutdownTimer.SetInterval(std::chrono::milliseconds(Ini->Shutdown.TimeOut));
  ShutdownTimer.SetEnabled(Ini->Shutdown.ShutDownOnTimeOut);
  // The activity listener is added once per service; later Starts only change the timer's interval
  // and state.
  if (Ini->Shutdown.ShutDownOnTimeOut && !activityListened_) {
    Owner.AddActivityListener([this] {
      if (Started) ShutdownTimer.Restart();
    });
    activityListened_ = true;
  }
  LoadRewriteRules();
  // The key is derived on every Start, so a changed pass phrase applies at the next Start.
  settings_.DocumentKey = DocumentKeyFromPassPhrase(Ini->WebServer.EncryptionPassPhrase);
  // Only text/html is added to the SSI types here.
  if (Ini->WebServer.SSI) {
    SSIHandler.HandledMimeTypes.insert("text/html");
    SSIHandler.AliasHanlder = &AliasHandler;
    SSIHandler.SetPassPhrase(Ini->WebServer.EncryptionPassPhrase);
    SSIHandler.SetPathMapper(&HTTPServer.PathMapper);
    HTTPServer.SSIHandler = &SSIHandler;
  }
  // The port is chosen before the try block; a search that found none shows up as a negative
  // ListenPort, checked inside it.
  ConfigureBinding();
  try {
    CGIRunner.TimeOut = Ini->WebServer.Timeout;
    HTTPServer.Limits.MaxBodyBytes = static_cast<size_t>(Ini->WebServer.MaxRequestBodySize);
    CGIRunner.SetCustomEnvList(Owner.Variables.Entries());
    CGIRunner.ErrorMsg = ErrorDocument("500-1.htm", "<html><body><h1><center>Process is terminated.</body></html>");
    CGIRunner.TimeOutMsg = ErrorDocument("500.htm", "<html><body><h1><center>Internal Server Error</body></html>");
    // A project without its own table is told so; the built-in one serves meanwhile.
    LoadMimeTypes();
    StartFastCGIPools();
    Log(1, Format("%s Starting %s", {"0.0.0.0", ServerName()}));
    if (settings_.ListenPort < 0) throw std::runtime_error("no free port was found");
    ActivateListener();
    Started = true;
  } catch (const std::exception& error) {
    Log(1, Format("%s Error starting %s", {"0.0.0.0", ServerName()}));
    Log(2, Format("%s Error starting %s: %s", {"0.0.0.0", ServerName(), error.what()}));
    ShowError(Format(Messages->GetMessage("webserver_error_starting"),
                     {Ini->WebServer.IP, std::to_string(Ini->WebServer.Port), error.what()}));
    // The listener may be partly active; switching it off is tried and any error ignored, so the
    // start error stays the one reported.
    try {
      HTTPServer.SetActive(false);
    } catch (...) {
    }
    fastCGIPools_.reset();
  }
  return true;
}

void TWebServerService::Stop() {
  if (!Ini || !Messages) return;
  // A failed or skipped Start leaves Started false, so there is nothing to stop.
  if (!Started || !IsEnabled()) return;
  try {
    ShutdownTimer.SetEnabled(false);
    Log(1, Format("%s Shutting down %s", {"0.0.0.0", ServerName()}));
    HTTPServer.SetActive(false);
  } catch (const std::exception& error) {
    Log(1, Format("%s Error shutting down %s", {"0.0.0.0", ServerName()}));
    ShowError(Format(Messages->GetMessage("webserver_error_shuttingdown"), {error.what()}));
  }
  // The last listener that shares them stops the FastCGI servers.
  fastCGIPools_.reset();
  Started = false;
}

// Pools start only when TFastCGIPools::AnyAsked accepts the CGI records. The first web service
// that holds pools lends its instance to later ones instead of starting more.
void TWebServerService::StartFastCGIPools() {
  fastCGIPools_.reset();
  const auto& records = Ini->WebServer.CGIList;
  if (!TFastCGIPools::AnyAsked(records)) return;
  auto* first = Owner.FindService<TWebServerService>();
  // The shared_ptr copy keeps the pools alive until the last service holding them resets it, as
  // Stop does.
  if (first != nullptr && first != this && first->fastCGIPools_) {
    fastCGIPools_ = first->fastCGIPools_;
    return;
  }
  // A pool this project's killed copy left would hold workers nobody uses.
  StopEnginesLeftBehindOnce(*this);
  TFastCGIPoolsContext context;
  context.ProjectId = Ini->Main.ProjectID;
  context.DocumentRoot = settings_.DocumentRoot;
  try {
    // Without a runtime folder no pools are made, and FastCGIPoolFor then gives null.
    context.RuntimeFolder = platform::RuntimeFolder();
  } catch (const std::exception& error) {
    Log(1, Format("%s No private folder for the FastCGI sockets (%s): PHP runs as CGI", {"0.0.0.0", error.what()}));
    return;
  }
  context.OnLog = [this](uint8_t level, const std::string& text) { Log(level, text); };
  fastCGIPools_ = std::make_shared<TFastCGIPools>();
  fastCGIPools_->Start(records, context);
}

// Null when this service holds no pools.
TFastCGIPool* TWebServerService::FastCGIPoolFor(size_t record) const {
  return fastCGIPools_ ? fastCGIPools_->For(record) : nullptr;
}

void TWebServerService::LoadRewriteRules() {
  // The path is set even when the engine is off, so RefuseRulesFile still refuses the rules file.
  RulesFile.SetPath(platform::ToNativePath(Owner.EnvVars.Expand(Ini->WebServer.RewriteEngineFileName)));
  if (!Ini->WebServer.RewriteEngineStart) return;
  TRewriteLoadReport report = RewriteEngine.LoadRules(RulesFile.Path());
  for (const auto& message : report.Messages) Log(2, Format("%s RewriteEngine: %s", {"0.0.0.0", message}));
}

bool TWebServerService::RefuseRulesFile(TWebRequest& web) const {
  const std::string& path = web.Resolved.Path;
  // The rules file is never served as a document; it is answered as forbidden and logged.
  if (!RulesFile.Is(path)) return false;
  Log(1, Format("%s Access denied: the rewrite rules file is not a document (%s)", {web.ClientAddress, path}));
  AnswerForbidden(web.Response);
  return true;
}

void TWebServerService::ConfigureBinding() {
  if (!Ini) return;
  const TListenerPlace place = ListenerPlace();
  // With FindFreePort the port comes from SearchFreePort instead of the ini. It is published right
  // away, before anything listens.
  PublishPort(place.FindFreePort ? SearchFreePort(place.IP, place.Port, kFreePortSearchCount) : place.Port);
}

TWebServerService::TListenerPlace TWebServerService::ListenerPlace() const {
  const auto& web = Ini->WebServer;
  return {web.IP, web.Port, web.FindFreePort};
}

// The port goes into the owner's variables (read by SSI and, through SetCustomEnvList, by CGI) and
// into the process environment under both prefixes, then into the server's binding.
void TWebServerService::PublishPort(int port) {
  const auto& web = Ini->WebServer;
  settings_.ListenPort = port;
  const std::string text = std::to_string(port);
  Owner.Variables.Set("QUORVEL_WEBSERVER_PORT", text);
  Owner.Variables.Set("PRODUCT_WEBSERVER_PORT", text);
  Owner.Variables.Set("QUORVEL_WEBSERVER_IP", web.IP);
  Owner.Variables.Set("PRODUCT_WEBSERVER_IP", web.IP);
  platform::ProcessEnvironment::Instance().Set("QUORVEL_WEBSERVER_PORT", text);
  platform::ProcessEnvironment::Instance().Set("PRODUCT_WEBSERVER_PORT", text);
  HTTPServer.SetBinding(web.IP, port);
}

void TWebServerService::ActivateListener() {
  const TListenerPlace place = ListenerPlace();
  // A fixed port is bound as configured, with no search.
  if (!place.FindFreePort) {
    HTTPServer.SetActive(true);
    return;
  }
  // The port found during Start may be taken by now; ListenOnFreePort tries from it up to the
  // search limit and calls back with the port it got.
  ListenOnFreePort(place.IP, settings_.ListenPort, place.Port + kFreePortSearchCount, [this](int port) {
    if (port != settings_.ListenPort) {
      Log(2, Format("%s Port %s was taken before the %s could listen on it; it listens on port %s",
                    {"0.0.0.0", std::to_string(settings_.ListenPort), ServerName(), std::to_string(port)}));
      // Republished so the variables and binding match the port actually used.
      PublishPort(port);
      // CGI programs take the variables from the runner's copy.
      CGIRunner.SetCustomEnvList(Owner.Variables.Entries());
    }
    HTTPServer.SetActive(true);
  });
}

// Runs from the shutdown timer, which is disabled first so it cannot fire again while a dialog
// waits.
void TWebServerService::AutoShutdown() {
  Log(1, Format("%s Automatic showdown has been started.", {"0.0.0.0"}));
  ShutdownTimer.SetEnabled(false);
  bool cancelled = false;
  // ApiShutdown selects the API question; the flag is cleared after any path, so the next time-out
  // takes the idle path.
  if (ApiShutdown) {
    if (Ini->Shutdown.ShowApiMessage &&
        LocalizedMessageDlg(Messages->GetMessage("product_shutdown_api"), TMsgDlgType::Confirmation,
                            {TMsgDlgBtn::Yes, TMsgDlgBtn::No}, "", "Yes", Messages) != platform::kModalResultYes) {
      Log(1, Format("%s API shutdown has been stopped.", {"0.0.0.0"}));
      cancelled = true;
    }
  } else if (auto* browser = Owner.FindService<TBrowserService>()) {
    // The browser service owns the idle question (it knows whether the user still browses).
    cancelled = !browser->ConfirmTimeoutShutdown();
  } else if (Ini->Shutdown.ShowTimeOutMessage &&
             LocalizedMessageDlg(Messages->GetMessage("product_shutdown_timeout"), TMsgDlgType::Confirmation,
                                 {TMsgDlgBtn::Yes, TMsgDlgBtn::No}, "", "Yes", Messages) != platform::kModalResultNo) {
    Log(1, Format("%s Timeout shutdown has been stopped.", {"0.0.0.0"}));
    cancelled = true;
  }
  ApiShutdown = false;
  if (cancelled) {
    // The next request arms the idle time-out again with its configured interval.
    ShutdownTimer.SetInterval(std::chrono::milliseconds(Ini->Shutdown.TimeOut));
    return;
  }
  // Not cancelled: closing the main form is requested.
  platform::RequestMainFormClose();
}

}  // namespace quorvel
