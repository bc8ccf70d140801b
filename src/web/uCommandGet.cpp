// The dispatcher: for every request, which handler answers it, as numbered steps.
#include <sys/stat.h>

#include "config/uQuorvelHTTPIni.h"
#include "platform/CommandLine.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/ShellOpen.h"
#include "platform/Strings.h"
#include "services/desktop/uLockCDService.h"
#include "web/uControlUrls.h"
#include "web/uDirectoryListing.h"
#include "web/uHTTPRequestParser.h"
#include "web/uMimeTypes.h"
#include "web/uPathMapping.h"
#include "web/uRemoteHostName.h"
#include "web/uRequestSite.h"
#include "web/uServeEncrypted.h"
#include "web/uServeFile.h"
#include "web/uURLCoding.h"
#include "web/uWebRequest.h"
#include "web/uWebServerService.h"

namespace quorvel {
namespace {

constexpr const char* kAccessDeniedPage =
    "<html><head><title>Error</title></head><body><h1>Access denied</h1>\r"
    "You do not have sufficient priviligies to access this document.</body></html>";
constexpr const char* kShutdownPage =
    "<html><head><title>Quorvel Shutdown</title></head> <body><h1>Quorvel is shutting down. <br><br>"
    "Please wait ...</h1></body></html>";

int64_t FileSizeOf(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

TRequestSite SiteOf(const TQuorvelHTTPRequestInfo& request) {
  auto field = [&](std::string_view name) -> std::optional<std::string_view> {
    const std::string* value = request.RawHeaders.Find(name);
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
  };
  return {field("Sec-Fetch-Site"), field("Origin"), field("Referer")};
}

// The listeners this program's own pages come from: the one answering (running, whatever its
// flag says yet) and every other that runs, each on the port it really listens on.
std::vector<TControlListener> OwnListeners(const TWebServerService& answering) {
  std::vector<TControlListener> listeners;
  for (int i = 0; i < answering.Owner.Count(); ++i) {
    const auto* web = dynamic_cast<const TWebServerService*>(answering.Owner.Items(i));
    if (web && (web == &answering || web->Started) && web->Settings().ListenPort > 0)
      listeners.push_back({web->HTTPServer.IsSecure, web->Settings().ListenPort});
  }
  return listeners;
}

}  // namespace

TRequestPathContext TWebServerService::PathContext() const {
  return {Settings().DocumentRoot, &AliasHandler, &Settings().DefaultDocuments, &HTTPServer.PathMapper,
          &HTTPServer.OpenFiles};
}

TFileServing TWebServerService::SiteFileServing() const {
  return {HTTPServer.MimeTable, HTTPServer.SSIHandler, &HTTPServer.OpenFiles};
}

void TWebServerService::CommandGet(TWebRequest& web) {
  TQuorvelHTTPRequestInfo& request = web.Request;
  TQuorvelHTTPResponseInfo& response = web.Response;
  const std::string& ip = web.ClientAddress;
  const bool disconnect = Ini->WebServer.Disconnect;
  // 1. The path must be UTF-8; anything else names the document root.
  KeepDocumentIfUtf8(request.Document);
  // 2.
  if (Logs(1)) Log(1, Format("%s Command %s %s received from %s", {ip, request.Command, request.Document, ip}));
  // 3. Every request restarts the idle time-out, of both listeners: a user who browses over one
  // of them only is not idle.
  if (Ini->Shutdown.ShutDownOnTimeOut) Owner.NoteActivity();
  // 4. Rewrite rules.
  if (ApplyRewriteRules(web)) return;
  // 5 to 9. Aliases, the document root, folders, default documents and PATH_INFO.
  ResolveRequestPath(web, PathContext());
  const TRequestPath& resolved = web.Resolved;
  switch (resolved.Kind) {
    case TRequestPathKind::FolderRedirect:
      response.SetResponseNo(302);
      response.ResponseText = "Object Moved";
      response.Location = resolved.Location;
      response.SetCloseConnection(disconnect);
      return;
    case TRequestPathKind::Forbidden:
      Log(1, Format("%s Access denied", {ip}));
      AnswerForbidden(response);
      return;
    case TRequestPathKind::File:
      if (RefuseRulesFile(web)) return;
      // 10.
      AnswerExistingFile(web);
      return;
    case TRequestPathKind::Folder:
      // 11.
      if (Ini->WebServer.DirectoryListing) {
        Log(1, Format("%s Executing Directory Listing: %s", {ip, resolved.Path}));
        DirectoryListing(web);
        // The page shows names chosen by whoever wrote the folder; it is never scanned for directives.
        ExemptFromSSI(response);
        return;
      }
      break;
    case TRequestPathKind::Missing:
      break;
  }
  // 12. Control URLs, then the encrypted variant, then not found.
  if (ControlUrlOf(request.Document) != TControlUrl::None) {
    AnswerControlUrl(web);
    return;
  }
  if (!resolved.EncryptedPath.empty()) {
    if (!resolved.DefaultDoc.empty()) request.Document += resolved.DefaultDoc;
    AnswerEncrypted(web);
    return;
  }
  Log(1, Format("%s Error 404: file not found (%s)", {ip, resolved.Path}));
  AnswerNotFound(response);
}

bool TWebServerService::ApplyRewriteRules(TWebRequest& web) {
  if (!Ini->WebServer.RewriteEngineStart) return false;
  TQuorvelHTTPRequestInfo& request = web.Request;
  const std::string& ip = web.ClientAddress;
  const std::string& documentRoot = Settings().DocumentRoot;
  if (Ini->WebServer.RewriteEngineReloadOnEveryRequest) RewriteEngine.Reload();
  if (!RewriteEngine.HasRules()) return false;
  TRewriteRequestFacts facts;
  facts.Document = request.Document;
  facts.QueryParams = request.QueryParams;
  facts.Headers = &request.RawHeaders;
  facts.RemoteAddr = ip;
  // Rules see the names CGI programs see.
  facts.HostNames = &TRemoteHostNames::Shared();
  facts.RequestMethod = request.Command;
  facts.DocumentRoot = documentRoot;
  facts.Mapper = &HTTPServer.PathMapper;
  facts.ServerAdmin = kServerAdmin;
  facts.ServerPort = Settings().ListenPort;
  const std::string requestUri = RewriteRequestUri(request.Document, request.QueryParams);
  SetRewriteUrlHeaders(request.RawHeaders, requestUri);
  TRewriteResult result = RewriteEngine.Rewrite(request.Document, request.QueryParams, BuildRewriteVariables(facts),
                                                TRewriteFileLookup{documentRoot, &HTTPServer.PathMapper});
  if (!result.Error.empty())
    Log(2, Format("%s RewriteEngine Exception [%s] [%s]: %s", {ip, request.Document, request.QueryParams, result.Error}));
  // Programs learn the URL before rewriting only when the rules changed it.
  if (result.Document != request.Document || result.QueryParams != request.QueryParams) web.OriginalURL = requestUri;
  request.Document = result.Document;
  request.QueryParams = result.QueryParams;
  if (!result.Redirect) return false;
  TQuorvelHTTPResponseInfo& response = web.Response;
  response.SetResponseNo(result.RedirectStatus ? result.RedirectStatus : 301);
  response.Location = result.RedirectLocation();
  response.SetCloseConnection(Ini->WebServer.Disconnect);
  return true;
}

void TWebServerService::AnswerEncrypted(TWebRequest& web) {
  const std::string& ip = web.ClientAddress;
  const std::string& encryptedPath = web.Resolved.EncryptedPath;
  Log(1, Format("%s Serving static encoded file: %s", {ip, encryptedPath}));
  try {
    ServeEncrypted(web, TFileServing{HTTPServer.MimeTable, Ini->WebServer.SSI ? &SSIHandler : nullptr},
                   Settings().DocumentKey);
  } catch (const std::exception& error) {
    Log(1, Format("%s Error 404: file not found (%s): %s", {ip, encryptedPath, error.what()}));
    AnswerNotFound(web.Response);
  }
}

void TWebServerService::AnswerExistingFile(TWebRequest& web) {
  TQuorvelHTTPRequestInfo& request = web.Request;
  TQuorvelHTTPResponseInfo& response = web.Response;
  const TRequestPath& resolved = web.Resolved;
  const std::string& ip = web.ClientAddress;
  const std::string& documentRoot = Settings().DocumentRoot;
  const bool disconnect = Ini->WebServer.Disconnect;
  const std::string& path = resolved.Path;
  response.SetCloseConnection(disconnect);
  response.Server = "Quorvel";
  request.Document = resolved.Document;
  // Extensions match in any letter case, as the file was found.
  const std::string extension = FileExtensionOf(path);
  const std::string module = Ini->WebServer.FindISAPI(extension);
  auto interpreter = module.empty() ? Ini->WebServer.FindCGI(extension) : TWebServerSection::TInterpreter{};
  if (interpreter.Interpreter.empty() && (!module.empty() || resolved.IsDll || IsModuleFile(path))) {
    // Extension modules are not part of this build yet: say so rather than send the module's bytes
    // (or, to HEAD, its size).
    Log(1, Format("%s No module runner in this build for %s", {ip, path}));
    response.SetResponseNo(501);
    response.ContentType = "text/plain";
    response.ContentText = "Not Implemented: this server cannot run extension modules yet.";
    response.SetCloseConnection(true);
    return;
  }
  if (request.IsHead()) {
    AnswerHead(web);
    return;
  }
  // The folder is expanded only for a name that could run there: most requests are for other files.
  const bool standAloneCGI =
      module.empty() && interpreter.Interpreter.empty() && Ini->WebServer.IsCGIDocument(extension) &&
      IsPathInside(path,
                   platform::ExcludeTrailingDelimiter(Owner.EnvVars.ExpandPathNoDelimiter(Ini->WebServer.CGIFolder)));
  if (!resolved.DefaultDoc.empty()) request.Document += resolved.DefaultDoc;

  if (!interpreter.Interpreter.empty()) {
    std::string params = Trim(ReplaceAll(interpreter.Params, "%s", path));
    TFastCGIPool* pool = FastCGIPoolFor(interpreter.Record);
    Log(1, Format("%s Executing %s %s: %s (%s)", {ip, pool ? "FastCGI" : "CGI", params, resolved.PathInfo, documentRoot}));
    TCGICommand command = InterpreterCommand(interpreter.Interpreter, interpreter.Params, path);
    command.PHPIniPath = platform::FolderOf(interpreter.Interpreter);
    try {
      if (pool == nullptr || FastCGIRunner.Execute(*pool, command, web) == TFastCGIRunner::TResult::RunAsCGI)
        CGIRunner.Execute(command, web);
    } catch (const platform::NetError&) {
      throw;  // the client has gone: nothing more can be answered
    } catch (const EHTTPRequestError&) {
      throw;  // the client's streamed body failed: the request loop answers it
    } catch (const std::exception& error) {
      // The runner answers its own failures; what escapes it is logged and the request ends.
      Log(2, Format("%s CGI error: %s", {ip, error.what()}));
    }
    response.SetCloseConnection(disconnect);
    return;
  }
  if (standAloneCGI) {
    Log(1, Format("%s Executing stand alone CGI %s: %s (%s)", {ip, path, resolved.PathInfo, documentRoot}));
    CGIRunner.Execute(ProgramCommand(path), web);
    response.SetCloseConnection(disconnect);
    return;
  }
  ServeStaticFile(web);
}

void TWebServerService::AnswerHead(TWebRequest& web) {
  TQuorvelHTTPResponseInfo& response = web.Response;
  const TRequestPath& resolved = web.Resolved;
  const std::string& path = resolved.Path;
  const std::string contentType = HTTPServer.MimeTable.Lookup(path);
  // A page the include processor changes is as long as its processed text, not its file: it is
  // processed as for GET and only the header goes out.
  if (HTTPServer.SSIHandler != nullptr && HTTPServer.SSIHandler->IsHandled(contentType)) {
    if (!resolved.DefaultDoc.empty()) web.Request.Document += resolved.DefaultDoc;
    ServeStaticFile(web);
    return;
  }
  response.SetResponseNo(200);
  response.ContentType = HTTPServer.MimeTable.WithDefaultCharset(contentType);
  response.ContentLength = resolved.Opened ? static_cast<int64_t>(resolved.Opened.Info.st_size) : FileSizeOf(path);
  response.HeadOnly = true;
}

void TWebServerService::ServeStaticFile(TWebRequest& web) {
  TQuorvelHTTPResponseInfo& response = web.Response;
  const std::string& ip = web.ClientAddress;
  const std::string& path = web.Resolved.Path;
  if (Logs(1)) Log(1, Format("%s Serving static file: %s", {ip, path}));
  response.ContentType.clear();
  try {
    ServeFile(web, SiteFileServing());
  } catch (const std::exception& error) {
    if (response.HeaderHasBeenWritten) throw;
    Log(1, Format("%s Error 404: file not found (%s): %s", {ip, path, error.what()}));
    AnswerNotFound(response);
  }
  response.SetCloseConnection(Ini->WebServer.Disconnect);
  response.Server = "Quorvel";
}

void TWebServerService::AnswerControlUrl(TWebRequest& web) {
  TQuorvelHTTPRequestInfo& request = web.Request;
  TQuorvelHTTPResponseInfo& response = web.Response;
  const std::string& ip = web.ClientAddress;
  // Only the user's own browser on this machine may drive the program.
  if (!IsControlRequestAllowed(ip, request.Host, Ini->Main.HostName)) {
    Log(1, Format("%s Control URL refused: %s (Host %s)", {ip, request.Document, request.Host}));
    AnswerForbidden(response);
    return;
  }
  // Security: the user's browser also carries out what a page of another site asks (a link, an
  // image, a form); only this program's own pages, or the user directly, may drive it.
  const TSiteDecision site = CheckRequestSite(SiteOf(request), ControlOrigins(OwnListeners(*this), Ini->Main.HostName));
  if (!site.Allowed()) {
    Log(1, Format("%s Control URL refused: request from another site (%s)", {ip, site.Reason}));
    AnswerForbidden(response);
    return;
  }
  const std::string projectFolder = platform::ProgramFolder();
  switch (ControlUrlOf(request.Document)) {
    case TControlUrl::Shutdown: {
      Log(1, Format("%s Executing Shutdown API", {ip}));
      std::string file = request.Param("file");
      std::string path = file.empty() ? "" : platform::MakeAbsolute(platform::ToNativePath(Owner.EnvVars.Expand(file)));
      if (!path.empty() && platform::FileExists(path) && IsPathInside(path, projectFolder)) {
        // A file of the project, not of the site: opened for this answer only.
        web.Resolved = TRequestPath{};
        web.Resolved.Kind = TRequestPathKind::File;
        web.Resolved.Path = path;
        ServeFile(web, TFileServing{HTTPServer.MimeTable, HTTPServer.SSIHandler});
      } else {
        response.SetResponseNo(200);
        response.ContentType = "text/html";
        response.ContentText = kShutdownPage;
      }
      ApiShutdown = true;
      ShutdownTimer.SetInterval(kShutdownTimerInterval);
      ShutdownTimer.Restart();
      return;
    }
    case TControlUrl::LockCD:
    case TControlUrl::UnlockCD: {
      bool lock = ControlUrlOf(request.Document) == TControlUrl::LockCD;
      Log(1, Format(lock ? "%s Executing LockCD API" : "%s Executing UnlockCD API", {ip}));
      bool state = !lock;
      if (auto* drive = Owner.FindService<TLockCDService>()) {
        drive->SetDriveLocked(lock);
        state = drive->DriveLocked();
      }
      std::string target = state == lock ? request.Param("good") : request.Param("bad");
      if (!target.empty()) {
        response.SetResponseNo(302);
        response.Location = ControlRedirectLocation(target, request.Document);
        response.SetCloseConnection(Ini->WebServer.Disconnect);
      } else {
        response.SetResponseNo(204);
      }
      return;
    }
    case TControlUrl::Start: {
      std::string file = platform::MakeAbsolute(platform::ToNativePath(Owner.EnvVars.Expand(request.Param("file"))));
      std::string params = Owner.EnvVars.Expand(request.Param("params"));
      if (IsPathInside(file, projectFolder) && platform::FileExists(file)) {
        platform::ShellOpenDocument(file, platform::SplitArguments(params), "");
      } else {
        Log(1, Format("%s Start refused: %s is not a file of the project", {ip, file}));
      }
      response.SetResponseNo(204);
      return;
    }
    case TControlUrl::None:
      break;
  }
}

void TWebServerService::AnswerNotFound(TQuorvelHTTPResponseInfo& response) const {
  response.SetResponseNo(404);
  response.ContentType = "text/html";
  response.ContentText = ErrorDocument(
      "404.htm", "<html><head><title>Error</title></head><body><h1>" + response.ResponseText + "</h1></body></html>");
}

void TWebServerService::AnswerForbidden(TQuorvelHTTPResponseInfo& response) const {
  response.SetResponseNo(403);
  response.ContentType = "text/html";
  response.ContentText = ErrorDocument("403.htm", kAccessDeniedPage);
}

}  // namespace quorvel
