/*
 * Lists, copies and removes folder trees, working through open descriptors wherever it walks.
 * ListTree opens the root without following links and recurses through ListFolder with fstatat and
 * openat. It yields a depth-first list of relative entries, sorted within each folder, that stays
 * on the root's device and records each link's target and whether it stays inside. RemoveTree
 * first checks the path with CheckRemovable and then deletes depth first through RemoveUnder,
 * sparing other devices and any path that starts with keepPrefix. The remaining functions work on
 * single paths and return 0 or an errno value.
 */
#include "platform/FolderTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/Folders.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "platform/UniqueFd.h"

namespace quorvel::platform {
namespace {

// For example, Join("", "a") gives "a", and Join("x/", "a") gives "x/a".
std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::vector<std::string> EntryNames(int folderFd) {
  std::vector<std::string> names;
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is used
  // and folderFd stays open for the caller.
  int listFd = ::dup(folderFd);
  if (listFd < 0) throw std::system_error(errno, std::generic_category(), "dup");
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    int error = errno;
    ::close(listFd);
    throw std::system_error(error, std::generic_category(), "fdopendir");
  }
  ::rewinddir(dir);
  // errno is cleared so that, after readdir returns null, a nonzero errno means an error rather
  // than the end of the list.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int error = errno;
  ::closedir(dir);
  if (error != 0) throw std::system_error(error, std::generic_category(), "readdir");
  std::sort(names.begin(), names.end());
  return names;
}

// Whether a link stored at folder/name with this target resolves, lexically, inside the tree.
bool LinkStaysInside(const std::string& relativeFolder, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> parts;
  // Works lexically from the link's own folder, without resolving other links on the way. For
  // folder "a/b", the target "../../c" goes from [a,b] to [a], then [], then [c], and stays
  // inside. The target "../../../c" would pop from [] and returns false.
  for (const std::string& part : SplitString(relativeFolder, '/'))
    if (!part.empty()) parts.push_back(part);
  for (const std::string& part : SplitString(target, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  return true;
}

void ListFolder(int folderFd, dev_t device, const std::string& relative, std::vector<TreeEntry>& entries) {
  for (const std::string& name : EntryNames(folderFd)) {
    struct stat info{};
    // AT_SYMLINK_NOFOLLOW describes a link itself, not what it points to.
    if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      throw std::system_error(errno, std::generic_category(), Join(relative, name));
    TreeEntry entry;
    entry.relative = Join(relative, name);
    if (S_ISREG(info.st_mode)) {
      entry.kind = TreeEntryKind::File;
      entry.size = static_cast<uint64_t>(info.st_size);
      entries.push_back(std::move(entry));
    } else if (S_ISLNK(info.st_mode)) {
      entry.kind = TreeEntryKind::Link;
      // A link's st_size is its target's length; 4096 is used when it reports 0. The extra byte
      // leaves room beyond the expected length.
      std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
      ssize_t length = ::readlinkat(folderFd, name.c_str(), target.data(), target.size());
      if (length < 0) throw std::system_error(errno, std::generic_category(), entry.relative);
      target.resize(static_cast<size_t>(length));
      entry.linkStaysInside = LinkStaysInside(relative, target);
      entry.linkTarget = std::move(target);
      entries.push_back(std::move(entry));
    } else if (S_ISDIR(info.st_mode) && info.st_dev == device) {
      entry.kind = TreeEntryKind::Folder;
      // Copied rather than moved, because entry.relative is still needed for the recursion. The
      // folder's entry precedes its contents.
      entries.push_back(entry);
      // O_NOFOLLOW makes the open fail if the folder was replaced by a link after fstatat, instead
      // of walking into the link's target.
      UniqueFd child(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.Valid()) throw std::system_error(errno, std::generic_category(), entry.relative);
      ListFolder(child.Get(), device, entry.relative, entries);
    } else {
      entries.push_back(std::move(entry));  // a device, a socket, or another file system's folder
    }
  }
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  // An empty prefix matches nothing, so an empty keepPrefix spares nothing.
  return !prefix.empty() && text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

// Removes what is under the open folder, depth first, staying on device. Returns true when the
// folder is empty afterwards.
bool RemoveUnder(int folderFd, const std::string& path, dev_t device, const std::string& keepPrefix) {
  std::vector<std::string> names;
  try {
    names = EntryNames(folderFd);
  } catch (const std::system_error&) {
    // An unreadable folder counts as not empty, so the folders above it are kept.
    return false;
  }
  bool empty = true;
  for (const std::string& name : names) {
    std::string childPath = Join(path, name);
    struct stat info{};
    if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      empty = false;
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      // The "/" is appended so that a prefix such as "/data/keep/" also spares the folder
      // "/data/keep" itself, not only what is inside it.
      if (info.st_dev != device || StartsWithNoCase(childPath + "/", keepPrefix)) {
        empty = false;
        continue;
      }
      UniqueFd child(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // A subfolder is removed only when everything under it was removed.
      bool childEmpty = child.Valid() && RemoveUnder(child.Get(), childPath, device, keepPrefix);
      if (!childEmpty || ::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) != 0) empty = false;
    } else if (StartsWithNoCase(childPath, keepPrefix) || ::unlinkat(folderFd, name.c_str(), 0) != 0) {
      empty = false;
    }
  }
  return empty;
}

std::string NormalFolder(const std::string& path) {
  std::string normal = ExcludeTrailingDelimiter(MakeAbsolute(path));
  // The root loses its only '/' to the trimming and is restored as "/".
  return normal.empty() ? "/" : normal;
}

// True when folder is other or holds it.
bool IsSameOrAbove(const std::string& folder, const std::string& other) {
  if (other.empty()) return false;
  std::string below = NormalFolder(other);
  // The match must end at a '/' boundary: "/home" holds "/home/u" but not "/homework". "/" holds
  // every path.
  return folder == below || (below.size() > folder.size() && below.compare(0, folder.size(), folder) == 0 &&
                             (folder == "/" || below[folder.size()] == '/'));
}

}  // namespace

std::vector<TreeEntry> ListTree(const std::string& root) {
  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootFd.Valid()) throw std::system_error(errno, std::generic_category(), root);
  struct stat info{};
  if (::fstat(rootFd.Get(), &info) != 0) throw std::system_error(errno, std::generic_category(), root);
  std::vector<TreeEntry> entries;
  // The root itself comes first, with an empty relative path.
  entries.push_back(TreeEntry{"", TreeEntryKind::Folder, 0, "", false});
  ListFolder(rootFd.Get(), info.st_dev, "", entries);
  return entries;
}

int CopyRegularFile(const std::string& source, const std::string& destination, const CopyBlockCallback& onBlock) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.Valid()) return errno;
  struct stat info{};
  if (::fstat(in.Get(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return EINVAL;
  // For example, the destination "/d/f.txt" is written as "/d/.f.txt.partial" and renamed only
  // once it is complete.
  std::string partial = FolderOf(destination) + "/." + FileNameOf(destination) + ".partial";
  UniqueFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.Valid()) return errno;
  // On failure the partial file is closed and deleted, so a half copy never takes the
  // destination's name.
  auto fail = [&](int error) {
    out.Reset();
    ::unlink(partial.c_str());
    return error;
  };
  std::vector<char> block(kCopyBlockBytes);
  uint64_t copied = 0;
  for (;;) {
    ssize_t got = ::read(in.Get(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out.Get(), block.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      done += put;
    }
    copied += static_cast<uint64_t>(got);
    // onBlock receives the running total of bytes copied after each block.
    if (onBlock) onBlock(copied);
  }
  // A full disk may only show when the data is written out.
  if (::fsync(out.Get()) != 0) return fail(errno);
  // Release hands the descriptor over so UniqueFd does not close it again; a failing close also
  // fails the copy.
  if (::close(out.Release()) != 0) return fail(errno);
  if (::rename(partial.c_str(), destination.c_str()) != 0) {
    int error = errno;
    ::unlink(partial.c_str());
    return error;
  }
  return 0;
}

int MakeFolders(const std::string& path) {
  if (path.empty()) return ENOENT;
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return error.value();
  // The final check turns a path that exists but is not a folder into ENOTDIR.
  return DirectoryExists(path) ? 0 : ENOTDIR;
}

int MakeSymbolicLink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) == 0) return 0;
  // An existing link with the same target counts as success; anything else already at the path
  // gives EEXIST.
  if (errno != EEXIST) return errno;
  char existing[4096];
  ssize_t length = ::readlink(path.c_str(), existing, sizeof existing);
  return length >= 0 && std::string(existing, static_cast<size_t>(length)) == target ? 0 : EEXIST;
}

int MakeWritable(const std::string& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return errno;
  // Links are left alone, since chmod would act on their target.
  if (S_ISLNK(info.st_mode)) return 0;
  // Adds owner read and write, and owner execute for folders: a 0444 file becomes 0644, a 0555
  // folder becomes 0755. chmod runs only when something changes.
  mode_t wanted = (info.st_mode & 07777) | S_IWUSR | S_IRUSR | (S_ISDIR(info.st_mode) ? S_IXUSR : 0);
  if (wanted == (info.st_mode & 07777)) return 0;
  return ::chmod(path.c_str(), wanted) == 0 ? 0 : errno;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  // With RENAME_NOREPLACE an existing destination makes the call fail with EEXIST instead of being
  // replaced.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

RemoveRefusal CheckRemovable(const std::string& folder, const ProtectedFolders& protectedFolders) {
  if (Trim(folder).empty()) return RemoveRefusal::EmptyPath;
  if (folder.front() != '/') return RemoveRefusal::NotAbsolute;
  std::string normal = NormalFolder(folder);
  if (normal == "/") return RemoveRefusal::FileSystemRoot;
  // Empty fields of protectedFolders fall back to HomeFolder() and ProgramFolder().
  std::string home = protectedFolders.home.empty() ? HomeFolder() : protectedFolders.home;
  if (IsSameOrAbove(normal, home)) return RemoveRefusal::HomeFolder;
  std::string program = protectedFolders.programFolder.empty() ? ProgramFolder() : protectedFolders.programFolder;
  if (IsSameOrAbove(normal, program)) return RemoveRefusal::ProgramFolder;
  struct stat info{};
  // A path that does not exist passes these checks; RemoveTree then finds nothing to open.
  if (::lstat(normal.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) return RemoveRefusal::SymbolicLink;
    if (!S_ISDIR(info.st_mode)) return RemoveRefusal::NotAFolder;
  }
  return RemoveRefusal::None;
}

std::string DescribeRemoveRefusal(RemoveRefusal refusal) {
  switch (refusal) {
    case RemoveRefusal::None: return "";
    case RemoveRefusal::EmptyPath: return "no folder named";
    case RemoveRefusal::NotAbsolute: return "not an absolute path";
    case RemoveRefusal::FileSystemRoot: return "the root of the file system";
    case RemoveRefusal::HomeFolder: return "the home folder or a folder that holds it";
    case RemoveRefusal::ProgramFolder: return "the program's folder or a folder that holds it";
    case RemoveRefusal::SymbolicLink: return "a symbolic link";
    case RemoveRefusal::NotAFolder: return "not a folder";
  }
  return "";
}

RemoveRefusal RemoveTree(const std::string& folder, const std::string& keepPrefix, const ProtectedFolders& protectedFolders) {
  RemoveRefusal refusal = CheckRemovable(folder, protectedFolders);
  if (refusal != RemoveRefusal::None) return refusal;
  std::string normal = NormalFolder(folder);
  UniqueFd rootFd(::open(normal.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A folder that is gone or cannot be opened is not an error; nothing is removed.
  if (!rootFd.Valid()) return RemoveRefusal::None;  // gone already, or unreadable: nothing to do
  struct stat info{};
  if (::fstat(rootFd.Get(), &info) != 0) return RemoveRefusal::None;
  bool empty = RemoveUnder(rootFd.Get(), normal, info.st_dev, keepPrefix);
  rootFd.Reset();
  // The folder itself goes only when it was emptied and its path does not start with keepPrefix.
  // An rmdir failure is ignored.
  if (empty && !StartsWithNoCase(normal + "/", keepPrefix)) ::rmdir(normal.c_str());
  return RemoveRefusal::None;
}

uint64_t FreeBytesAt(const std::string& path) {
  struct statvfs info{};
  std::string probe = path;
  // The folder may not exist yet: ask the nearest one that does.
  while (::statvfs(probe.c_str(), &info) != 0) {
    if (probe.empty() || probe == "/") return 0;
    probe = FolderOf(ExcludeTrailingDelimiter(probe));
    if (probe.empty()) probe = "/";
  }
  // f_bavail counts blocks available to unprivileged users, measured in units of f_frsize.
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

}  // namespace quorvel::platform
