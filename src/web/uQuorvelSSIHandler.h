#pragma once
// Server-side includes in the responses whose content type the handler processes ("text/html"
// when [WebServer] SSI is on). Created and configured by the web server service before the server
// starts; shared by every connection thread afterwards, when its properties are only read. It
// keeps no state between responses.
//
// A response is processed once: the processed page is held in a stream that marks it final, and
// the handler leaves final content as it stands (ExemptFromSSI marks other content so, such as a
// directory listing built from the request). A page larger than MaxPageBytes is sent unprocessed.
#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "platform/Strings.h"
#include "web/uEncryptedDocument.h"
#include "web/uPathMapping.h"
#include "web/uResponseProcessor.h"
#include "web/uSSICommand.h"
#include "web/uSSIFileContext.h"
#include "web/uSSIProcessor.h"

namespace quorvel {

class TQuorvelAliasHandler;
class TVariableList;

class TQuorvelSSIHandler : public TResponseProcessor {
 public:
  TQuorvelSSIHandler();

  // Variables for echo (the program's Variables).
  const TVariableList* EnvVars = nullptr;
  // Content types processed, compared whole and without regard to letter case.
  std::set<std::string, NoCaseLess> HandledMimeTypes;
  int MaxRecursions = TSSIProcessor::kDefaultMaxRecursions;
  // Used to find the folder of an aliased document, and for virtual paths that name an alias.
  const TQuorvelAliasHandler* AliasHanlder = nullptr;
  // The whole page, and each include or command output within it, stays below this size.
  size_t MaxPageBytes = TSSIProcessor::kDefaultMaxPageBytes;
  std::chrono::milliseconds ExecTimeLimit = TSSICommandLimits::kDefaultTimeLimit;

  // Stored absolute and without final "/".
  void SetDocumentRoot(std::string_view documentRoot);
  const std::string& DocumentRoot() const { return documentRoot_; }
  // The key of encrypted includes: [WebServer] Encryption.PassPhrase. Only the key is kept.
  void SetPassPhrase(std::string_view passPhrase) { key_ = DocumentKeyFromPassPhrase(passPhrase); }
  // URL-to-file letter case shared with the server; unset, the handler uses its own.
  void SetPathMapper(const TPathMapper* mapper) { sharedMapper_ = mapper; }

  bool IsHandled(std::string_view contentType) const override;
  void ProcessResponse(const TQuorvelHTTPRequestInfo& request, TQuorvelHTTPResponseInfo& response) override;
  // Opened for reading only; a file that cannot be opened throws std::system_error (nothing is
  // written, so the dispatcher can still answer 404).
  void ServeFileThroughSSI(TWebRequest& web) override;

  // The page of document (a URL path as the request names it) with query as its query string.
  std::string Process(std::string_view text, const std::string& document, const std::string& query) const;

 private:
  TSSIFileSettings Settings() const;

  std::string documentRoot_;
  TDocumentKey key_;
  const TPathMapper* sharedMapper_ = nullptr;
  TPathMapper ownMapper_;
};

// Content the SSI processor must leave as it stands (made from the request, or already
// processed): ContentText or ContentStream moves into a stream that carries the mark.
void ExemptFromSSI(TQuorvelHTTPResponseInfo& response);
bool IsExemptFromSSI(const TQuorvelHTTPResponseInfo& response);

}  // namespace quorvel
