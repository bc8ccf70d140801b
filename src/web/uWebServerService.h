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
#include "web/uQuorvelSSIHandler.h"
#include "web/uRequestPath.h"
#include "web/uRewriteEngine.h"
#include "web/uRewriteRulesFile.h"

namespace quorvel {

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
  void CommandGet(platform::TcpConnection& connection, TQuorvelHTTPRequestInfo& request,
                  TQuorvelHTTPResponseInfo& response);
  // The shutdown timer's handler, on the main thread.
  void AutoShutdown();

  std::string DocumentRoot;  // absolute, without final "/"
  int ListenPort = -1;
  platform::MainThreadTimer ShutdownTimer{kShutdownTimerInterval};
  std::atomic<bool> ApiShutdown{false};
  std::vector<std::string> DefaultDocumentList;
  std::map<std::string, std::string> ErrorDocuments;  // "403.htm" -> content
  TRewriteEngine RewriteEngine;
  TRewriteRulesFile RulesFile;  // refused as a document, whether or not the rules are used
  TQuorvelSSIHandler SSIHandler;
  TQuorvelAliasHandler AliasHandler;
  TQuorvelHTTPServer HTTPServer;
  TidCGIRunner CGIRunner;
  // The key of encrypted documents, from [WebServer] Encryption.PassPhrase (never logged).
  TDocumentKey DocumentKey{};

 protected:
  // The name of this listener in log lines and messages.
  virtual std::string ServerName() const { return kServerName; }
  virtual TListenerPlace ListenerPlace() const;
  // Takes port as the listener's and publishes it.
  virtual void PublishPort(int port);
  // The [Warnings] key that silences this service's boxes.
  void ShowError(const std::string& text) const;
  std::string ErrorDocument(const std::string& name, const std::string& builtIn) const;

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
  void LoadRewriteRules();
  // A request that resolved to the rules file: 403 and a log line; true when it was.
  bool RefuseRulesFile(const std::string& path, TQuorvelHTTPResponseInfo& response, const std::string& ip) const;
  // Step 4: true when the rules answered the request with a redirect.
  // originalUrl receives the URL before rewriting when the rules changed it.
  bool ApplyRewriteRules(TQuorvelHTTPRequestInfo& request, TQuorvelHTTPResponseInfo& response, const std::string& ip,
                         std::string& originalUrl);
  void AnswerEncrypted(const std::string& encryptedPath, TQuorvelHTTPRequestInfo& request,
                       TQuorvelHTTPResponseInfo& response, const std::string& ip);
  // Steps of CommandGet.
  void AnswerExistingFile(platform::TcpConnection& connection, TQuorvelHTTPRequestInfo& request,
                          TQuorvelHTTPResponseInfo& response, const TRequestPath& resolved, const std::string& ip,
                          const std::string& originalUrl);
  void AnswerHead(platform::TcpConnection& connection, TQuorvelHTTPRequestInfo& request,
                  TQuorvelHTTPResponseInfo& response, const TRequestPath& resolved, const std::string& ip);
  void ServeStaticFile(platform::TcpConnection& connection, TQuorvelHTTPRequestInfo& request,
                       TQuorvelHTTPResponseInfo& response, const TRequestPath& resolved, const std::string& ip);
  void AnswerControlUrl(platform::TcpConnection& connection, TQuorvelHTTPRequestInfo& request,
                        TQuorvelHTTPResponseInfo& response, const std::string& ip);
  void AnswerNotFound(TQuorvelHTTPResponseInfo& response) const;
  void AnswerForbidden(TQuorvelHTTPResponseInfo& response) const;

  // Registered once with the service list: every request restarts this listener's idle timer.
  bool activityListened_ = false;
};

}  // namespace quorvel
