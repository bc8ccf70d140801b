#pragma once
// Server-side includes as text processing: a page and what its directives may reach (the
// TSSIContext) in, the page with every directive replaced by its output out.
//
// Passes: each pass replaces every directive of the text, left to right; a config directive
// affects the directives after it in the same pass only (each pass starts from the defaults).
// Text a directive produced (an included file, say) is scanned by the next pass. A pass that
// finds no directive ends processing, and at most 1 + MaxRecursions passes run.
//
// Text that comes from the request (the echoed DOCUMENT_NAME, DOCUMENT_URI,
// QUERY_STRING_UNESCAPED and PATH_TRANSLATED) is inserted literally and never scanned again, so a
// request can never make up a directive, alone or joined to the text around it.
//
// The whole page never grows beyond MaxPageBytes: a directive whose output would pass the limit
// gives nothing, and an included file or command output is read only as far as still fits.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "web/uSSITimeFormat.h"

namespace quorvel {

// Per processed response: who asked for what.
struct TSSIVariables {
  std::string DocumentName;   // the file-name part of the request's Document
  std::string DocumentURI;    // the request's Document
  std::string QueryString;    // the request's query, as received
  std::string CurrentFolder;  // the document's folder, with a final "/"
};

// Per pass.
struct TSSIConfig {
  std::string ErrMsg;
  std::string SizeFmt = "byte";
  std::string TimeFmt = "%D %T";
};

enum class TSSIPathKind { Virtual, File };

struct TSSIFileFacts {
  uint64_t Size = 0;
  std::time_t Modified = 0;
};

enum class TSSIIncludeStatus {
  Content,   // the file, or its encrypted variant decrypted
  Missing,   // neither exists, or the variant lacks the signature: the error message
  Broken,    // an encrypted variant that cannot be decrypted: nothing
  TooLarge,  // more than the page may still take: nothing
};

struct TSSIInclude {
  TSSIIncludeStatus Status = TSSIIncludeStatus::Missing;
  std::string Content;
};

// What a page's directives reach outside their own text.
class TSSIContext {
 public:
  virtual ~TSSIContext() = default;
  // echo of a name the processor does not answer itself ("" when absent).
  virtual std::string Variable(std::string_view name) const = 0;
  // The file a virtual or file parameter names; nullopt when the value leads out of the folder the
  // page's paths are confined to.
  virtual std::optional<std::string> MapPath(TSSIPathKind kind, std::string_view value,
                                             const TSSIVariables& variables) const = 0;
  // Size and modification time of an existing file (not a folder).
  virtual std::optional<TSSIFileFacts> FileFacts(const std::string& path) const = 0;
  virtual TSSIInclude ReadInclude(const std::string& path, size_t maxBytes) const = 0;
  // The exec directive's output, at most maxBytes.
  virtual std::string RunCommand(const std::string& commandLine, size_t maxBytes) const = 0;
  virtual std::time_t Now() const = 0;
  // The zone's local time of moment.
  virtual std::tm LocalTime(std::time_t moment) const;
  virtual const TSSILocale& Locale() const { return TSSILocale::Session(); }
};

class TSSIProcessor {
 public:
  static constexpr int kDefaultMaxRecursions = 10;
  static constexpr size_t kDefaultMaxPageBytes = 16 * 1024 * 1024;

  int MaxRecursions = kDefaultMaxRecursions;
  size_t MaxPageBytes = kDefaultMaxPageBytes;

  std::string Process(std::string_view text, const TSSIVariables& variables, const TSSIContext& context) const;
};

}  // namespace quorvel
