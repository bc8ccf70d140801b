#pragma once
// Copying an engine's data folder from the medium to the hard disk, and clearing such a copy.
//
// Unlike a plain recursive copy, a copy is never left half made: a new copy is built in a hidden
// sibling folder and renamed into place only when every file arrived, so a copy cut short (disk
// full, medium removed) is removed and the next start does not take it for a complete one.
// Symbolic links are copied as links when they stay inside the tree and left out when they lead
// out of it; nothing is ever read through a link.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/FolderTree.h"
#include "platform/NumberLocale.h"

namespace quorvel {

// The source folder is missing, empty or the root; the message is the source folder.
class ECopyFileSourceDir : public std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The source tree cannot be listed; the message is the source folder.
class ECopyFileBuldList : public std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A destination folder cannot be made; the message is that folder.
class ECopyFileDestinationDir : public std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A file could not be copied; the message is the destination file (and the reason).
class ECopyFileTo : public std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A copied item could not be made writable; the message is the system's text.
class ECopyFileAttributes : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// position and max count blocks of 61,440 bytes.
using TCopyProgress = std::function<void(int64_t position, int64_t max)>;

struct TCopyReport {
  uint64_t bytesCopied = 0;
  std::vector<std::string> linksLeftOut;  // links that lead out of the source tree
};

// Copies the tree under source into destination. Files already in destination are kept unless
// overwrite is set. Throws ECopyFileSourceDir or ECopyFileBuldList before anything is copied;
// ECopyFileTo (naming the first file that failed) when the copy could not be completed, after the
// other items were tried: a new copy is then removed whole, an existing one keeps its old files.
TCopyReport CopyFolder(const std::string& source, const std::string& destination, bool overwrite,
                       const TCopyProgress& progress = {});

// Deletes folder's contents except the paths that begin with keepPrefix, then the folder once
// empty. Never reports an error; returns why it refused to touch the folder (see RemoveTree).
platform::RemoveRefusal ClearFolder(const std::string& folder, const std::string& keepPrefix = "",
                                    const platform::ProtectedFolders& protectedFolders = {});

// "1,536.00 Kb" for 1,572,864 bytes: bytes, Kb, Mb or Gb with two decimals.
std::string FormatSize(int64_t bytes, const platform::NumberSeparators& separators = platform::UserNumberSeparators());

// Bytes free on the file system that holds folder (the drive of a path on this system).
int64_t DiskFreeOnDrive(const std::string& folder);

}  // namespace quorvel
