#pragma once
// Walking, copying and removing folder trees for the data folders engines run on. Nothing here
// follows a symbolic link: a link inside the tree is copied as a link when it points inside the
// tree, a link that leads out of it is left out, and removal never leaves the tree or its file
// system.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::platform {

enum class TreeEntryKind { Folder, File, Link, Other };

struct TreeEntry {
  std::string relative;  // "" for the root itself; "a/b.txt" below it
  TreeEntryKind kind = TreeEntryKind::Other;
  uint64_t size = 0;        // files only
  std::string linkTarget;   // links only, as stored
  bool linkStaysInside = false;
};

// Every entry of the tree under root, folders before their contents (the root itself first).
// Throws std::system_error when root or one of its folders cannot be listed. Stays on root's
// file system: a folder mounted below root is listed as Other.
std::vector<TreeEntry> ListTree(const std::string& root);

// Called after every block copied: bytes of this file copied so far.
using CopyBlockCallback = std::function<void(uint64_t copiedSoFar)>;

inline constexpr size_t kCopyBlockBytes = 61440;

// Copies one regular file into destination through a temporary sibling that is renamed at the end,
// so destination is either the old file or the complete new one. The copy is writable by its owner
// whatever the source's mode. Returns 0 or the errno value of the failure (the temporary is gone).
int CopyRegularFile(const std::string& source, const std::string& destination, const CopyBlockCallback& onBlock);

// Makes a folder and its missing parents (mode 0755 less the umask); 0 or errno.
int MakeFolders(const std::string& path);
// Makes a symbolic link at path; 0 or errno.
int MakeSymbolicLink(const std::string& target, const std::string& path);
// Gives the owner write permission on path (files from read-only media); 0 or errno.
int MakeWritable(const std::string& path);
// Renames, refusing to replace an existing destination; 0 or errno.
int RenameNoReplace(const std::string& from, const std::string& to);

// Why RemoveTree refused to touch a folder.
enum class RemoveRefusal { None, EmptyPath, NotAbsolute, FileSystemRoot, HomeFolder, ProgramFolder, SymbolicLink, NotAFolder };

// The folders RemoveTree never clears, nor any folder above them.
struct ProtectedFolders {
  std::string home;           // empty: $HOME
  std::string programFolder;  // empty: the running program's folder
};

// Whether folder may be cleared at all: never an empty or relative path, the file-system root,
// the home folder, the program's folder or a folder that holds one of them, nor a symbolic link.
RemoveRefusal CheckRemovable(const std::string& folder, const ProtectedFolders& protectedFolders = {});
std::string DescribeRemoveRefusal(RemoveRefusal refusal);

// Deletes everything under folder whose path does not begin with keepPrefix (compared without
// regard to case; empty keeps nothing), then the folders left empty, deepest first, the folder
// itself included. Never follows a link, never crosses into another file system. Returns the
// refusal when folder may not be cleared; failures on single entries are skipped.
RemoveRefusal RemoveTree(const std::string& folder, const std::string& keepPrefix = "",
                         const ProtectedFolders& protectedFolders = {});

// Bytes free for an unprivileged user on the file system that holds path; 0 when unknown.
uint64_t FreeBytesAt(const std::string& path);

}  // namespace quorvel::platform
