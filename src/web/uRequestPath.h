#pragma once
// Where a request's URL path leads on disk: the steps of the dispatcher between the rewrite rules
// and the choice of a handler, as one pure decision over the file system.
//
//  1. ISAPI by URL: a Document holding ".dll" (any letter case) is cut after its first ".dll"; the
//     rest is PathInfo.
//  2. Aliases first, else the document root: the folder the path is mapped below (AliasRoot).
//  3. The path is split and mapped below that folder (letter case and confinement: uPathMapping).
//     A path that climbs out of it is Forbidden, whether or not something exists there. A file
//     the open-file cache holds under the path as written is that path's exact match, unlooked-up.
//  4. A folder named without a final "/" is redirected to the same path with it, normalised so
//     that it stays on this site (SiteLocalPath).
//  5. A folder's default document: the first name whose file, or whose encrypted variant, exists.
//  6. PATH_INFO: for a path that names nothing, the longest leading part that is a file is the
//     script and the rest its PathInfo (/cgi-bin/app.php/extra/info).
//  7. The encrypted variant (".enc" before the extension) of a path that names no file, when it
//     exists inside the same folder; a module (IsModuleFile) has none.
#include <string>
#include <string_view>
#include <vector>

#include "web/uOpenFileCache.h"

namespace quorvel {

class TPathMapper;
class TQuorvelAliasHandler;
struct TWebRequest;

enum class TRequestPathKind {
  File,            // Path is an existing file
  Folder,          // Path is an existing folder without a default document
  FolderRedirect,  // 302 to Location
  Missing,         // nothing there (EncryptedPath may be set)
  Forbidden,       // the path leaves its root
};

struct TRequestPath {
  TRequestPathKind Kind = TRequestPathKind::Missing;
  std::string Path;       // the file system path (stored letter case)
  std::string PathInfo;   // extra path after the script
  std::string Document;   // the Document, shortened to the script's URL after a PATH_INFO split
  std::string AliasRoot;  // the alias folder, else the document root
  bool Aliased = false;
  bool IsDll = false;
  std::string DefaultDoc;     // the default document name chosen, as configured
  std::string Location;       // FolderRedirect: the normalised, percent-encoded path with its final "/"
  std::string EncryptedPath;  // Missing or Folder: the existing encrypted variant of Path, inside AliasRoot
  TOpenFileUse Opened;        // File: the file, when the cache still held it open
};

struct TRequestPathContext {
  std::string DocumentRoot;  // absolute, without final "/"
  const TQuorvelAliasHandler* Aliases = nullptr;
  const std::vector<std::string>* DefaultDocuments = nullptr;
  const TPathMapper* Mapper = nullptr;
  // Files served a moment ago: a path found there needs no lookup. May be null.
  const TOpenFileCache* Files = nullptr;
};

// document: the decoded URL path as UTF-8, after the rewrite rules.
TRequestPath ResolveRequestPath(const std::string& document, const TRequestPathContext& context);
// The dispatcher's path step: web.Request.Document resolved into web.Resolved (as the request loop
// made it), filled where it lies rather than copied in.
void ResolveRequestPath(TWebRequest& web, const TRequestPathContext& context);

// A module by its stored name (".dll" or ".so", any letter case): the server runs it or refuses it,
// and never sends it as a file, whichever URL, alias, rewrite or default document led to it.
bool IsModuleFile(std::string_view path);

// The dispatcher's first step: a Document that is not valid UTF-8 becomes "" (which names the
// document root and so redirects to "/").
void KeepDocumentIfUtf8(std::string& document);

}  // namespace quorvel
