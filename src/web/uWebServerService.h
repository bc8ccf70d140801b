#pragma once
// The built-in HTTP server as a service: it owns the listener and the request handlers, decides
// for every request which of them answers (CommandGet), publishes its port, and ends the program
// after a period without requests or when the shutdown URL asks for it.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/MainThreadTimer.h"
#include "services/core/uQuorvelService.h"
#include "web/uQuorvelAliasHandler.h"
#include "web/uQuorvelHTTPServer.h"
#include "web/idCGIRunner.h"
#include "web/uEncryptedDocument.h"
#include "web/uFastCGIPools.h"
#include "web/uFastCGIRunner.h"
#include "web/uQuorvelSSIHandler.h"
#include "web/uRequestPath.h"
#include "web/uRewriteEngine.h"
#include "web/uRewriteRulesFile.h"

namespace quorvel {

struct TFileServing;
struct TWebRequest;

// What connection threads read of a web server service and never change. Written on the main
// thread only: in the constructor, and in Start before the listener opens (a port found again
// after a lost bind is published before the listener listens); never while a listener runs.
struct TWebServerSettings {
  std::string DocumentRoot;  // absolute, without final "/"
  int ListenPort = -1;
  std::vector<std::string> DefaultDocuments;
  std::map<std::string, std::string> ErrorDocuments;  // "403.htm" -> content
  // The key of encrypted documents, from [WebServer] Encryption.PassPhrase (never logged).
  TDocumentKey DocumentKey{};
};

// Threads: Start, Stop, AutoShutdown and the publishing of the port run on the main thread.
// Connection threads run CommandGet and its steps, and touch only:
//  - Settings() and Ini, read only;
//  - HTTPServer, CGIRunner, FastCGIRunner, SSIHandler, AliasHandler and RewriteEngine through
//    their const or locked members (each header says which), the FastCGI pools (set before the
//    listener opens, released after it closed) through their locked members, and Log;
//  - ApiShutdown (atomic) and ShutdownTimer (any thread may arm or restart it);
//  - the service list: Owner.NoteActivity, Owner.EnvVars (read only), the drive lock service of
//    the control URLs, and the Started flag and Settings() of the other listeners.
class TWebServerService : public TQuorvelService {
 public:
  static constexpr const char* kServerName = "Main Web Server";
  static constexpr std::chrono::milliseconds kShutdownTimerInterval{2000};
  // The administrator address handed to programs and rules (SERVER_ADMIN).
  static constexpr const char* kServerAdmin = "webmaster@localhost";

  explicit TWebServerService(TQuorvelServiceList& owner);
  ~TWebServerService() override;

  std::string ClassName() const override { return "TWebServerService"; }
  bool Start() override;
  void Stop() override;
  // The document root, the interpreters and modules, the rules file and a fixed port.
  void CheckSettings(TSettingsCheck& check) const override;
  // Where a listener is asked for: address, first port, and whether a free port is searched
  // from there.
  struct TListenerPlace {
    std::string IP;
    int Port = 0;
    bool FindFreePort = false;
  };
  // The ports searched from the configured one.
  static constexpr int kFreePortSearchCount = 1000;

  // Sets the listener's binding and publishes the port.
  virtual void ConfigureBinding();
  virtual bool IsEnabled() const;

  // The dispatcher: runs on connection threads for every GET, POST and HEAD request.
  void CommandGet(TWebRequest& web);
  // The shutdown timer's handler, on the main thread.
  void AutoShutdown();

  const TWebServerSettings& Settings() const { return settings_; }

  platform::MainThreadTimer ShutdownTimer{kShutdownTimerInterval};
  std::atomic<bool> ApiShutdown{false};
  TRewriteEngine RewriteEngine;
  TRewriteRulesFile RulesFile;  // refused as a document, whether or not the rules are used
  TQuorvelSSIHandler SSIHandler;
  TQuorvelAliasHandler AliasHandler;
  TQuorvelHTTPServer HTTPServer;
  TidCGIRunner CGIRunner;
  TFastCGIRunner FastCGIRunner{CGIRunner};

 protected:
  // The name of this listener in log lines and messages.
  virtual std::string ServerName() const { return kServerName; }
  virtual TListenerPlace ListenerPlace() const;
  // Takes port as the listener's and publishes it.
  virtual void PublishPort(int port);
  // The [Warnings] key that silences this service's boxes.
  void ShowError(const std::string& text) const;
  std::string ErrorDocument(const std::string& name, const std::string& builtIn) const;

  // Main thread only (see TWebServerSettings).
  TWebServerSettings settings_;

 private:
  // Starts listening; with FindFreePort, on the next free port when the one found was taken
  // before the listener could bind it.
  void ActivateListener();
  void PrependHandlerFolders();
  void LoadMimeTypes();
  void InstallEventLog();
  // Whether a line of this level reaches the log: a request builds no text the log would drop.
  bool Logs(uint8_t level) const;
  TRequestPathContext PathContext() const;
  // The site's files: content types, the include processor, the open-file cache.
  TFileServing SiteFileServing() const;
  void LoadRewriteRules();
  // The pools of the interpreters that run as FastCGI: the first listener's, shared by the others.
  void StartFastCGIPools();
  // The running pool of [CGI<record>]; nullptr: it runs as CGI.
  TFastCGIPool* FastCGIPoolFor(size_t record) const;
  // Steps of CommandGet, each on the request object.
  // A request that resolved to the rules file: 403 and a log line; true when it was.
  bool RefuseRulesFile(TWebRequest& web) const;
  // Step 4: true when the rules answered the request with a redirect; web.OriginalURL receives
  // the URL before rewriting when the rules changed it.
  bool ApplyRewriteRules(TWebRequest& web);
  void AnswerEncrypted(TWebRequest& web);
  void AnswerExistingFile(TWebRequest& web);
  void AnswerHead(TWebRequest& web);
  void ServeStaticFile(TWebRequest& web);
  void AnswerControlUrl(TWebRequest& web);
  void AnswerNotFound(TQuorvelHTTPResponseInfo& response) const;
  void AnswerForbidden(TQuorvelHTTPResponseInfo& response) const;

  // Registered once with the service list: every request restarts this listener's idle timer.
  bool activityListened_ = false;
  std::shared_ptr<TFastCGIPools> fastCGIPools_;
};

}  // namespace quorvel
