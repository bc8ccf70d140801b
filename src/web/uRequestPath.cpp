#include "web/uRequestPath.h"

#include <sys/stat.h>

#include <optional>

#include "platform/Paths.h"
#include "platform/Strings.h"
#include "platform/TextEncoding.h"
#include "web/uPathMapping.h"
#include "web/uQuorvelAliasHandler.h"
#include "web/uQuorvelHTTPRequestInfo.h"
#include "web/uURLCoding.h"
#include "web/uWebRequest.h"

namespace quorvel {
namespace {

// Letter case ignored, as the file lookup ignores it: "/APP.DLL" names the same module.
constexpr std::string_view kDllMarker = ".dll";
// Windows and Linux modules: run by the server or refused, their bytes never sent.
constexpr std::string_view kModuleExtensions[] = {".dll", ".so"};

std::string JoinUrl(std::string_view prefix, const std::vector<std::string>& segments, size_t from, size_t to) {
  std::string url(prefix);
  for (size_t i = from; i < to; ++i) url.append("/").append(segments[i]);
  return url;
}

bool EndsWithDelimiter(std::string_view document) {
  const std::string trimmed = Trim(document);
  return !trimmed.empty() && trimmed.back() == '/';
}

// Step 5: "index.htm" counts when index.htm or index.enc.htm exists; Path names the plain file
// either way, so a missing plain file leads to its encrypted variant later. True when Path is
// now an existing file.
bool ChooseDefaultDocument(TRequestPath& result, const TRequestPathContext& context) {
  if (context.DefaultDocuments == nullptr) return false;
  for (const std::string& name : *context.DefaultDocuments) {
    // A default document is a name in the folder, never a path to elsewhere.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) continue;
    const std::string plain = context.Mapper->MapName(result.Path, name);
    const std::string encrypted = context.Mapper->MapName(result.Path, EncryptedVariantOf(name));
    const bool plainExists = platform::FileExists(plain);
    if (!plainExists && !platform::FileExists(encrypted)) continue;
    if (!IsPathInside(plain, result.AliasRoot)) continue;
    result.Path = plain;
    result.DefaultDoc = name;
    return plainExists;
  }
  return false;
}

// Step 6, on the URL's segments so that "//" or "./" in the URL cannot shift the split.
// True when Path is now an existing file.
bool SplitPathInfo(TRequestPath& result, const std::string& urlPrefix, const TUrlSegments& url,
                   const std::vector<std::string>& stored) {
  for (size_t count = stored.size(); count-- > 1;) {
    const std::string candidate = JoinPath(result.AliasRoot, stored, count);
    if (!platform::FileExists(candidate)) continue;
    result.Path = candidate;
    result.PathInfo = JoinUrl("", url.Segments, count, url.Segments.size()) + (url.TrailingDelimiter ? "/" : "");
    result.Document = JoinUrl(urlPrefix, url.Segments, 0, count);
    return true;
  }
  return false;
}

void FindEncryptedVariant(TRequestPath& result, const TRequestPathContext& context) {
  // A module is never a document, so it has no decrypted form to send either.
  if (result.Path == result.AliasRoot || result.IsDll || IsModuleFile(result.Path)) return;
  const std::string folder = platform::FolderOf(result.Path);
  const std::string variant = context.Mapper->MapName(folder, EncryptedVariantOf(platform::FileNameOf(result.Path)));
  if (IsPathInside(variant, result.AliasRoot) && platform::FileExists(variant)) result.EncryptedPath = variant;
}

}  // namespace

bool IsModuleFile(std::string_view path) {
  for (const std::string_view extension : kModuleExtensions)
    if (EndsWithNoCase(path, extension)) return true;
  return false;
}

void KeepDocumentIfUtf8(std::string& document) {
  if (!platform::IsValidUtf8(document)) document.clear();
}

namespace {

// Fills result, fresh as default-constructed: the request object's field is filled where it lies.
void ResolveRequestPathInto(const std::string& document, const TRequestPathContext& context, TRequestPath& result) {
  result.Document = document;

  // 1. ISAPI by URL.
  std::string mapped = document;
  if (const size_t marker = FindNoCase(document, kDllMarker); marker != std::string::npos) {
    const size_t cut = marker + kDllMarker.size();
    result.IsDll = true;
    mapped = document.substr(0, cut);
    result.PathInfo = document.substr(cut);
  }

  // 2. Alias or document root.
  std::string urlPrefix;
  std::string rest = mapped;
  result.AliasRoot = context.DocumentRoot;
  if (context.Aliases != nullptr) {
    if (const std::optional<TAliasMatch> alias = context.Aliases->Match(mapped)) {
      result.Aliased = true;
      result.AliasRoot = alias->Folder;
      urlPrefix = mapped.substr(0, mapped.size() - alias->Rest.size());
      rest = alias->Rest;
    }
  }

  // 3. Confined mapping.
  std::optional<TUrlSegments> url = SplitUrlPath(rest);
  if (!url) {
    result.Kind = TRequestPathKind::Forbidden;
    // For the log only: where the path pointed.
    std::string relative = "./";
    relative += rest;
    result.Path = platform::MakeAbsoluteTo(platform::ToNativePath(relative), result.AliasRoot);
    return;
  }
  // A file still held open under the path as written is that path's exact match.
  if (context.Files != nullptr) {
    result.Path = JoinPath(result.AliasRoot, url->Segments, url->Segments.size());
    result.Opened = context.Files->Find(result.Path);
  }
  // An open regular file is neither a folder nor a PATH_INFO split, the two uses of url->Segments
  // below: its segments can move.
  const TMatchedSegments matched = result.Opened
                                       ? TMatchedSegments{std::move(url->Segments), result.Opened.Info}
                                       : context.Mapper->MatchSegmentsWithTarget(result.AliasRoot, url->Segments);
  const std::vector<std::string>& stored = matched.Stored;
  if (!result.Opened) result.Path = JoinPath(result.AliasRoot, stored, stored.size());
  if (!IsPathInside(result.Path, result.AliasRoot)) {
    result.Kind = TRequestPathKind::Forbidden;
    return;
  }

  // 4. and 5. Folders. The mapping's stat of the path, when it took one, answers what it is.
  struct stat target {};
  bool exists = matched.Target.has_value();
  if (exists)
    target = *matched.Target;
  else
    exists = ::stat(result.Path.c_str(), &target) == 0;
  bool isFile = false;
  if (exists && S_ISDIR(target.st_mode)) {
    if (!EndsWithDelimiter(document)) {
      result.Kind = TRequestPathKind::FolderRedirect;
      // Built from the normalised path: "//host" or "/\host" never reaches a Location.
      result.Location = SiteLocalPath(document);
      if (result.Location.back() != '/') result.Location += '/';
      return;
    }
    isFile = ChooseDefaultDocument(result, context);
  } else if (exists) {
    isFile = true;
    // A file named with a final "/" runs with the PathInfo "/".
    if (url->TrailingDelimiter && !result.IsDll) result.PathInfo.assign(1, '/');
  } else {
    // 6. PATH_INFO.
    isFile = SplitPathInfo(result, urlPrefix, *url, stored);
  }

  if (isFile) {
    result.Kind = TRequestPathKind::File;
    return;
  }
  result.Kind = platform::DirectoryExists(result.Path) ? TRequestPathKind::Folder : TRequestPathKind::Missing;
  // 7. The encrypted variant.
  FindEncryptedVariant(result, context);
}

}  // namespace

TRequestPath ResolveRequestPath(const std::string& document, const TRequestPathContext& context) {
  TRequestPath result;
  ResolveRequestPathInto(document, context, result);
  return result;
}

void ResolveRequestPath(TWebRequest& web, const TRequestPathContext& context) {
  ResolveRequestPathInto(web.Request.Document, context, web.Resolved);
}

}  // namespace quorvel
