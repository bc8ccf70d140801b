#pragma once
// [WebServer]: the built-in HTTP and HTTPS servers, and the interpreter and module mappings of the
// numbered [CGI<n>] and [ISAPI<n>] sections.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/uIniDocument.h"

namespace quorvel {

// [ISAPI<n>]: a module and the extensions it serves.
struct TISAPI {
  std::string Path;
  std::vector<std::string> Extensions;
  void Read(const TIniDocument& document, std::string_view section);
};

// [CGI<n>]: an interpreter, its extensions and its arguments ("%s" = the script's path), and
// whether it runs as a pool of persistent FastCGI workers instead of once per request.
struct TCGI : TISAPI {
  // The keys a [CGI<n>] section may hold.
  static constexpr std::string_view kKeys[] = {"Path", "Extensions", "Params", "FastCGI", "FastCGI.Workers",
                                               "FastCGI.MaxRequests"};
  // Requests a worker serves before it is replaced (the interpreter's own default); 0: no limit.
  static constexpr int32_t kDefaultFastCGIMaxRequests = 500;

  std::string Params;
  bool FastCGI = false;
  int32_t FastCGIWorkers = 0;  // 0 or less: one per processor the program may use
  int32_t FastCGIMaxRequests = kDefaultFastCGIMaxRequests;
  void Read(const TIniDocument& document, std::string_view section);
};

struct TWebServerSection {
  static constexpr std::string_view kSectionName = "WebServer";

  bool Start = false;
  int32_t Port = 8080;
  std::string IP = "127.0.0.1";
  bool FindFreePort = false;
  std::vector<std::string> DefaultDocuments = {"index.htm",   "index.html", "default.htm",  "default.html",
                                               "index.php",   "index.php3", "default.php",  "default.php3"};
  bool DirectoryListing = true;
  int32_t Timeout = 10000;  // ms a CGI program may run
  // Largest request body accepted, in bytes (413 above it). Bodies beyond a small in-memory size
  // are streamed to the CGI program, so this bounds the upload, not the server's memory.
  int64_t MaxRequestBodySize = 100 * 1024 * 1024;
  bool Disconnect = true;
  int32_t LogLevel = 0;  // 0 no log, 1 main events, 2 every line
  std::string LogPath;   // variables expanded when the log is opened
  bool SSI = true;
  // Added as "; charset=" to text types that name none ("" sends them as the table has them).
  std::string DefaultCharset;
  std::vector<std::string> CGIDocuments = {".exe", ".com"};
  std::string CGIFolder = "##QUORVEL_DOCUMENTROOT##\\cgi-bin";
  bool RewriteEngineStart = false;
  std::string RewriteEngineFileName = "##QUORVEL_DOCUMENTROOT##\\rewrite.ini";
  bool RewriteEngineReloadOnEveryRequest = false;
  std::vector<std::string> Aliases;  // name=path items
  bool SSLStart = false;
  int32_t SSLPort = 8085;
  std::string SSLIP = "127.0.0.1";
  bool SSLFindFreePort = true;
  std::string SSLCertFile = "##QUORVEL_PATH##\\certificates\\localhost.cer";
  std::string SSLKeyFile = "##QUORVEL_PATH##\\certificates\\localhost.key";
  // Opens an encrypted key file; a secret, never logged.
  std::string SSLKeyPassword = "quorvl";
  // ms a client may take from connecting to a finished TLS handshake; a silent or stalled one is
  // dropped then, so it cannot hold a connection slot. 0 or less: the default.
  int32_t SSLHandshakeTimeout = 10000;
  // Key of the encrypted documents (its first 16 bytes). Never logged.
  std::string EncryptionPassPhrase = "QuorvelDocVeil-7f3a keeps pages from casual-eyes";

  // Read from the numbered sections; the lower section number wins an extension both claim.
  std::vector<TCGI> CGIList;
  std::vector<TISAPI> ISAPIList;
  std::map<std::string, size_t> CGIMap;    // lower-case extension -> index into CGIList
  std::map<std::string, size_t> ISAPIMap;  // lower-case extension -> index into ISAPIList

  void Read(const TIniDocument& document);

  struct TInterpreter {
    std::string Interpreter;  // empty: none configured for the extension
    std::string Params;
    size_t Record = 0;  // its index in CGIList
  };
  // The interpreter for an extension (with its dot), its path through ExpandProgramPath.
  TInterpreter FindCGI(std::string_view extension) const;
  // The module for an extension, its path through ExpandProgramPath; "" when none.
  std::string FindISAPI(std::string_view extension) const;
  bool IsCGIDocument(std::string_view extension) const;
};

}  // namespace quorvel
