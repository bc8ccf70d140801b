/*
 * Gives server-side include directives access to files, variables, commands and the clock for one
 * served page, as a TSSIContext. PlaceSSIDocument runs first for a request: it finds the page's
 * folder and the root its relative paths must stay inside, and that Root becomes the root_ of a
 * TSSIFileContext. MapPath then turns directive values into file names, and FileFacts or
 * ReadInclude act on those names. ReadInclude falls back to an encrypted variant when the plain
 * file does not exist. All methods read the shared TSSIFileSettings by reference, so those
 * settings must outlive the context.
 */
#include "web/uSSIFileContext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "config/uVariableList.h"
#include "platform/Paths.h"
#include "platform/RegularFile.h"
#include "web/uPathMapping.h"
#include "web/uQuorvelAliasHandler.h"

namespace quorvel {
namespace {

// True for "a/" and "a\", false for "" and "a".
bool EndsWithDelimiter(std::string_view path) { return !path.empty() && (path.back() == '/' || path.back() == '\\'); }

}  // namespace

// Opens the file through the platform layer and reads its recorded size in chunks until that many
// bytes have arrived or the end comes early.
std::optional<std::string> ReadRegularFile(const std::string& path, size_t maxBytes) {
  platform::RegularFile file;
  if (platform::OpenRegularFile(path, file) != 0) return std::nullopt;
  const platform::UniqueFd& fd = file.Fd;
  // Checked against the size from the open file's own info before anything is allocated, so an
  // oversized file costs no memory.
  if (static_cast<uint64_t>(file.Info.st_size) > maxBytes) return std::nullopt;
  std::string content(static_cast<size_t>(file.Info.st_size), '\0');
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t got = ::read(fd.Get(), content.data() + done, content.size() - done);
    // A read interrupted by a signal is retried; any other error discards what was read.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;  // the file shrank meanwhile: what is there
    done += static_cast<size_t>(got);
  }
  content.resize(done);
  return content;
}

// Starts from the fallback answer, the document root as both folder and root, which is returned
// when neither aliases nor the mapper place the document.
TSSIDocumentPlace PlaceSSIDocument(const TSSIFileSettings& settings, const std::string& document) {
  TSSIDocumentPlace place{platform::IncludeTrailingDelimiter(settings.DocumentRoot), settings.DocumentRoot};
  std::string path = document;
  std::string root = settings.DocumentRoot;
  bool found = false;
  // Resolve may rewrite both path and root, so an aliased document is confined to its alias folder
  // instead of the document root.
  if (settings.Aliases != nullptr && settings.Aliases->Resolve(path, root)) {
    found = !path.empty();
  } else if (settings.Mapper != nullptr) {
    const std::optional<std::string> mapped = settings.Mapper->Map(settings.DocumentRoot, document);
    found = mapped.has_value();
    if (found) path = *mapped;
  }
  if (!found) return place;

  // "/docs/" names the folder itself; "/docs/page.htm" lies in it.
  std::string folder = EndsWithDelimiter(document) || path == root ? path : platform::FolderOf(path);
  // A mapped path outside its root, such as one an alias led elsewhere, falls back to the root
  // itself.
  if (!IsPathInside(folder, root)) folder = root;
  return TSSIDocumentPlace{platform::IncludeTrailingDelimiter(folder), root};
}

std::string TSSIFileContext::Variable(std::string_view name) const {
  return settings_.EnvVars != nullptr ? settings_.EnvVars->Value(name) : std::string();
}

std::optional<std::string> TSSIFileContext::MapPath(TSSIPathKind kind, std::string_view value,
                                                    const TSSIVariables& variables) const {
  // Without a root there is nothing a page may reach.
  if (settings_.Mapper == nullptr || settings_.DocumentRoot.empty() || root_.empty()) return std::nullopt;
  // Only a virtual value starting with "/" is absolute; a virtual value without it takes the
  // relative branch below, like a file value.
  if (kind == TSSIPathKind::Virtual && !value.empty() && value.front() == '/') {
    std::string path(value);
    std::string aliasRoot;
    if (settings_.Aliases != nullptr && settings_.Aliases->Resolve(path, aliasRoot))
      return path.empty() ? std::nullopt : std::optional<std::string>(path);
    return settings_.Mapper->Map(settings_.DocumentRoot, value);
  }
  // Relative to the page's folder, written as a path below the root so ".." can climb inside it
  // but never out of it.
  const std::string folder = platform::ExcludeTrailingDelimiter(variables.CurrentFolder);
  if (!IsPathInside(folder, root_)) return std::nullopt;
  // With root_ "/srv/www", CurrentFolder "/srv/www/docs/" and value "../a.htm", this gives
  // "/docs/../a.htm", which is mapped below root_; a root of "/" keeps the whole folder.
  const std::string belowRoot = folder.substr(root_ == "/" ? 0 : root_.size()) + "/" + std::string(value);
  return settings_.Mapper->Map(root_, belowRoot);
}

std::optional<TSSIFileFacts> TSSIFileContext::FileFacts(const std::string& path) const {
  struct stat info {};
  // stat follows links, and only folders are refused, so other special files still report facts.
  if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return std::nullopt;
  return TSSIFileFacts{static_cast<uint64_t>(info.st_size), info.st_mtime};
}

TSSIInclude TSSIFileContext::ReadInclude(const std::string& path, size_t maxBytes) const {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    // An existing non-regular file gives the default result, Missing, so the page shows its error
    // message.
    if (!S_ISREG(info.st_mode)) return {};
    // Size is checked here to report TooLarge; ReadRegularFile checks again because the file may
    // grow before it is opened.
    if (static_cast<uint64_t>(info.st_size) > maxBytes) return {TSSIIncludeStatus::TooLarge, {}};
    std::optional<std::string> content = ReadRegularFile(path, maxBytes);
    if (!content) return {};
    return {TSSIIncludeStatus::Content, std::move(*content)};
  }
  // Only a file that does not exist may fall back to its encrypted variant; any other stat error
  // is Missing.
  if (errno != ENOENT) return {};

  const std::string folder = platform::FolderOf(path);
  // The variant's file name is looked up in the same folder through MapName, so it is matched like
  // the request paths.
  const std::string variant = settings_.Mapper->MapName(folder, platform::FileNameOf(EncryptedVariantOf(path)));
  if (!platform::FileExists(variant) || !HasEncryptedSignature(variant)) return {};
  // Any decryption error from the reader becomes Broken, which prints nothing, rather than
  // escaping to the processor.
  try {
    TEncryptedDocumentReader reader(variant, settings_.Key);
    if (reader.Size() > maxBytes) return {TSSIIncludeStatus::TooLarge, {}};
    return {TSSIIncludeStatus::Content, reader.ReadAll(maxBytes)};
  } catch (const EEncryptedDocument&) {
    return {TSSIIncludeStatus::Broken, {}};
  }
}

std::string TSSIFileContext::RunCommand(const std::string& commandLine, size_t maxBytes) const {
  TSSICommandLimits limits = settings_.CommandLimits;
  // The tighter limit wins: a configured 1 MiB with 4096 bytes of room left allows 4096 bytes.
  limits.MaxOutputBytes = std::min(limits.MaxOutputBytes, maxBytes);
  return SSICommandText(RunSSICommand(commandLine, limits));
}

std::time_t TSSIFileContext::Now() const { return std::time(nullptr); }

}  // namespace quorvel
