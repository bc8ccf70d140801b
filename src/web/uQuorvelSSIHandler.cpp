/*
 * Runs server-side includes over response bodies and marks content that must pass through
 * untouched. A body is taken whole, from ContentText or by rewinding and reading ContentStream,
 * only while it fits in MaxPageBytes. It is processed with settings built from the document root,
 * aliases, case mapper, environment, key and time limit, and put back as a marked text stream. The
 * mark is a mixin base found by dynamic_cast, so processed, oversized or exempted content is
 * skipped by any later ProcessResponse on the same response.
 */
#include "web/uQuorvelSSIHandler.h"


#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "config/uIniWebServerSection.h"
#include "platform/Paths.h"
#include "platform/RegularFile.h"
#include "web/uQuorvelHTTPRequestInfo.h"
#include "web/uQuorvelHTTPResponseInfo.h"
#include "web/uWebRequest.h"

namespace quorvel {
namespace {

constexpr size_t kReadChunkBytes = 64 * 1024;

// The mark of content the processor leaves alone.
class TSSIFinalContent {
 public:
  // The destructor is virtual so the class is polymorphic, which lets dynamic_cast in
  // IsExemptFromSSI find it as a base of a stream.
  virtual ~TSSIFinalContent() = default;
};

class TFinalTextStream : public std::istringstream, public TSSIFinalContent {
 public:
  explicit TFinalTextStream(std::string text) : std::istringstream(std::move(text)) {}
};

// Another stream, read through as it is, carrying the mark.
class TFinalWrappedStream : public std::istream, public TSSIFinalContent {
 public:
  // The base takes the inner buffer before inner_ takes ownership, and inner_ keeps that buffer
  // alive for as long as the wrapper lives.
  explicit TFinalWrappedStream(std::unique_ptr<std::istream> inner) : std::istream(inner->rdbuf()), inner_(std::move(inner)) {}

 private:
  std::unique_ptr<std::istream> inner_;
};

// The content from its start, or nullopt when it holds more than maxBytes (then left in place).
std::optional<std::string> TakeContent(TQuorvelHTTPResponseInfo& response, size_t maxBytes) {
  if (!response.ContentStream) {
    if (response.ContentText.size() > maxBytes) return std::nullopt;
    return std::move(response.ContentText);
  }
  std::istream& stream = *response.ContentStream;
  // The flags are cleared and the stream rewound so that the body is taken from its start,
  // whatever was read from it before.
  stream.clear();
  stream.seekg(0);
  std::string content;
  std::string chunk(kReadChunkBytes, '\0');
  // Reads until the end or past maxBytes. With maxBytes 100, a 150-byte stream gives 150 bytes in
  // one read and is refused; a 100-byte stream ends on an empty second read and is kept.
  while (stream && content.size() <= maxBytes) {
    stream.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    content.append(chunk.data(), static_cast<size_t>(stream.gcount()));
  }
  if (content.size() > maxBytes) {
    stream.clear();
    stream.seekg(0);
    return std::nullopt;
  }
  return content;
}

}  // namespace

void ExemptFromSSI(TQuorvelHTTPResponseInfo& response) {
  if (IsExemptFromSSI(response)) return;
  if (response.ContentStream) {
    response.ContentStream = std::make_unique<TFinalWrappedStream>(std::move(response.ContentStream));
    return;
  }
  response.ContentStream = std::make_unique<TFinalTextStream>(std::move(response.ContentText));
  // The moved-from text must be made empty, since BodySize prefers a non-empty ContentText over
  // the stream.
  response.ContentText.clear();
}

bool IsExemptFromSSI(const TQuorvelHTTPResponseInfo& response) {
  return dynamic_cast<const TSSIFinalContent*>(response.ContentStream.get()) != nullptr;
}

TQuorvelSSIHandler::TQuorvelSSIHandler() : key_(DocumentKeyFromPassPhrase(TWebServerSection().EncryptionPassPhrase)) {}

void TQuorvelSSIHandler::SetDocumentRoot(std::string_view documentRoot) {
  // An empty root stays empty; any other becomes absolute without a final delimiter.
  documentRoot_ = documentRoot.empty() ? std::string() : platform::ExcludeTrailingDelimiter(platform::MakeAbsolute(documentRoot));
}

bool TQuorvelSSIHandler::IsHandled(std::string_view contentType) const {
  return HandledMimeTypes.find(contentType) != HandledMimeTypes.end();
}

TSSIFileSettings TQuorvelSSIHandler::Settings() const {
  TSSIFileSettings settings;
  settings.DocumentRoot = documentRoot_;
  settings.Aliases = AliasHanlder;
  settings.Mapper = sharedMapper_ != nullptr ? sharedMapper_ : &ownMapper_;
  settings.EnvVars = EnvVars;
  settings.Key = key_;
  settings.CommandLimits.TimeLimit = ExecTimeLimit;
  return settings;
}

std::string TQuorvelSSIHandler::Process(std::string_view text, const std::string& document,
                                        const std::string& query) const {
  const TSSIFileSettings settings = Settings();
  const TSSIDocumentPlace place = PlaceSSIDocument(settings, document);
  const TSSIVariables variables{platform::FileNameOf(document), document, query, place.CurrentFolder};
  const TSSIFileContext context(settings, place.Root);
  TSSIProcessor processor;
  processor.MaxRecursions = MaxRecursions;
  processor.MaxPageBytes = MaxPageBytes;
  return processor.Process(text, variables, context);
}

void TQuorvelSSIHandler::ProcessResponse(const TQuorvelHTTPRequestInfo& request, TQuorvelHTTPResponseInfo& response) {
  if (response.HeaderHasBeenWritten || IsExemptFromSSI(response)) return;
  std::optional<std::string> content = TakeContent(response, MaxPageBytes);
  // A body too large to process is marked, so it is sent as it is and not tried again.
  if (!content) {
    ExemptFromSSI(response);
    return;
  }
  std::string page = Process(*content, request.Document, request.QueryParams);
  response.ContentText.clear();
  response.ContentLength = static_cast<int64_t>(page.size());
  // The page is stored as a marked stream, so a later pass on this response, such as the request
  // loop's pass after the dispatcher, does not process it twice.
  response.ContentStream = std::make_unique<TFinalTextStream>(std::move(page));
}

void TQuorvelSSIHandler::ServeFileThroughSSI(TWebRequest& web) {
  const std::string& fileName = web.Resolved.Path;
  TQuorvelHTTPResponseInfo& response = web.Response;
  const platform::RegularFile page = platform::OpenRegularFile(fileName);
  const auto pageSize = static_cast<uint64_t>(page.Info.st_size);
  // Above the limit the file is sent unprocessed and marked, with its length taken from the size
  // of the opened file.
  if (pageSize > MaxPageBytes) {
    auto file = std::make_unique<std::ifstream>(fileName, std::ios::binary);
    if (!file->is_open()) throw std::system_error(errno, std::generic_category(), "Cannot open " + fileName);
    response.ContentText.clear();
    response.ContentLength = static_cast<int64_t>(pageSize);
    response.ContentStream = std::make_unique<TFinalWrappedStream>(std::move(file));
    return;
  }
  std::optional<std::string> content = ReadRegularFile(fileName, MaxPageBytes);
  if (!content) throw std::system_error(std::make_error_code(std::errc::io_error), "Cannot read " + fileName);
  response.ContentStream.reset();
  response.ContentText = std::move(*content);
  ProcessResponse(web.Request, response);
}

}  // namespace quorvel
