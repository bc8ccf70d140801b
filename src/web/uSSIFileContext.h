#pragma once
// What the directives of a served page reach on this machine: files below the document root or
// an alias folder (letter case matched like request paths, never leaving the folder they are
// confined to), encrypted variants of missing files, the program's variables and commands.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "web/uEncryptedDocument.h"
#include "web/uSSICommand.h"
#include "web/uSSIProcessor.h"

namespace quorvel {

class TPathMapper;
class TQuorvelAliasHandler;
class TVariableList;

struct TSSIFileSettings {
  std::string DocumentRoot;  // absolute, without final "/"
  const TQuorvelAliasHandler* Aliases = nullptr;
  const TPathMapper* Mapper = nullptr;  // required
  const TVariableList* EnvVars = nullptr;
  TDocumentKey Key{};
  TSSICommandLimits CommandLimits;
};

// The folder a request's Document lies in, and the folder its relative include paths are
// confined to (the alias folder when an alias leads there, else the document root).
struct TSSIDocumentPlace {
  std::string CurrentFolder;  // with a final "/"
  std::string Root;           // without a final "/"
};

// Where a request's Document lies: aliases first, else below the document root.
TSSIDocumentPlace PlaceSSIDocument(const TSSIFileSettings& settings, const std::string& document);

class TSSIFileContext : public TSSIContext {
 public:
  // root: the folder the page's relative paths stay inside (TSSIDocumentPlace::Root).
  TSSIFileContext(const TSSIFileSettings& settings, std::string root) : settings_(settings), root_(std::move(root)) {}

  std::string Variable(std::string_view name) const override;
  // virtual "/x": through the aliases first, else below the document root; any other value:
  // the current folder + value, kept inside root.
  std::optional<std::string> MapPath(TSSIPathKind kind, std::string_view value,
                                     const TSSIVariables& variables) const override;
  std::optional<TSSIFileFacts> FileFacts(const std::string& path) const override;
  TSSIInclude ReadInclude(const std::string& path, size_t maxBytes) const override;
  std::string RunCommand(const std::string& commandLine, size_t maxBytes) const override;
  std::time_t Now() const override;

 private:
  const TSSIFileSettings& settings_;
  std::string root_;
};

// A regular file's bytes; nullopt when it cannot be read or holds more than maxBytes (a FIFO or
// device is never waited on).
std::optional<std::string> ReadRegularFile(const std::string& path, size_t maxBytes);

}  // namespace quorvel
