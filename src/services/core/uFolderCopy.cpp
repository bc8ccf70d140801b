/*
 * Copies a folder tree with progress counted in copy blocks, clears folders, and formats sizes and
 * free space. CopyFolder first lists the whole source to learn the total size. It builds a new
 * destination in a hidden partial sibling and renames that into place only when every entry
 * copied, so a failed fresh copy leaves no half-filled destination. An existing destination is
 * copied into directly.
 */
#include "services/core/uFolderCopy.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include "platform/Paths.h"
#include "platform/Strings.h"

namespace quorvel {
namespace {

constexpr int64_t kProgressBlock = static_cast<int64_t>(platform::kCopyBlockBytes);

// Rounds up, so a file smaller than one block still counts as one block, and zero bytes count as
// zero.
int64_t Blocks(uint64_t bytes) { return static_cast<int64_t>((bytes + kProgressBlock - 1) / kProgressBlock); }

std::string WithSlash(const std::string& path) { return platform::IncludeTrailingDelimiter(path); }

bool IsRootOrEmpty(const std::string& path) {
  std::string trimmed = Trim(path);
  // Treats "", spaces, "/" and "///" as unusable, so a copy never starts from or goes into the
  // root.
  return trimmed.empty() || trimmed.find_first_not_of('/') == std::string::npos;
}

// Where a new copy is built: a hidden sibling with a fixed name, so one left by a copy that was
// killed is found and removed by the next.
std::string PartialSiblingOf(const std::string& destination) {
  std::string folder = platform::ExcludeTrailingDelimiter(destination);
  return platform::FolderOf(folder) + "/." + platform::FileNameOf(folder) + ".partial";
}

std::string Reason(int error) { return std::strerror(error); }

}  // namespace

TCopyReport CopyFolder(const std::string& source, const std::string& destination, bool overwrite,
                       const TCopyProgress& progress) {
  std::string from = WithSlash(source);
  std::string to = WithSlash(destination);
  if (IsRootOrEmpty(source) || IsRootOrEmpty(destination) || !platform::DirectoryExists(from))
    throw ECopyFileSourceDir(from);

  std::vector<platform::TreeEntry> entries;
  try {
    entries = platform::ListTree(from);
  } catch (const std::exception&) {
    throw ECopyFileBuldList(from);
  }
  uint64_t total = 0;
  for (const platform::TreeEntry& entry : entries)
    if (entry.kind == platform::TreeEntryKind::File) total += entry.size;

  // Only a destination that does not exist yet is built in the partial folder; an existing one is
  // filled in place, file by file.
  const bool fresh = !platform::DirectoryExists(to);
  const std::string partial = PartialSiblingOf(to);
  std::string work = to;
  if (fresh) {
    platform::RemoveTree(partial);
    if (int error = platform::MakeFolders(platform::FolderOf(platform::ExcludeTrailingDelimiter(to))); error != 0)
      throw ECopyFileDestinationDir(platform::FolderOf(platform::ExcludeTrailingDelimiter(to)) + ": " + Reason(error));
    work = WithSlash(partial);
  }

  TCopyReport report;
  std::optional<std::string> firstFailure;
  // Keeps going after a failure and remembers only the first one, so the single error message
  // names the first entry that failed.
  auto failed = [&](const std::string& what) {
    if (!firstFailure) firstFailure = what;
  };
  uint64_t done = 0;
  for (const platform::TreeEntry& entry : entries) {
    const std::string target = work + entry.relative;
    switch (entry.kind) {
      case platform::TreeEntryKind::Folder:
        if (int error = platform::MakeFolders(target); error != 0) failed(target + ": " + Reason(error));
        else platform::MakeWritable(target);
        break;
      case platform::TreeEntryKind::File: {
        // Without overwrite an existing file is kept, but its size still advances the progress so
        // the bar reaches the end.
        if (overwrite || !platform::FileExists(target)) {
          int error = platform::CopyRegularFile(from + entry.relative, target, [&](uint64_t copied) {
            if (progress) progress(Blocks(done + copied), Blocks(total));
          });
          if (error != 0) failed(to + entry.relative + ": " + Reason(error));
        }
        done += entry.size;
        report.bytesCopied = done;
        if (progress) progress(Blocks(done), Blocks(total));
        break;
      }
      case platform::TreeEntryKind::Link:
        // A link leading out of the source is not recreated but listed in the report; a link that
        // stays inside is recreated with its own target.
        if (!entry.linkStaysInside) report.linksLeftOut.push_back(from + entry.relative);
        else if (int error = platform::MakeSymbolicLink(entry.linkTarget, target); error != 0)
          failed(to + entry.relative + ": " + Reason(error));
        break;
      case platform::TreeEntryKind::Other:
        break;
    }
  }

  // Any failure removes the partial folder of a fresh copy; in an existing destination, the
  // entries already copied stay.
  if (firstFailure) {
    if (fresh) platform::RemoveTree(partial);
    throw ECopyFileTo(*firstFailure);
  }
  if (fresh) {
    // Uses no-replace, so a folder that appeared at the destination in the meantime is not
    // overwritten; the partial copy is then removed and the error thrown.
    if (int error = platform::RenameNoReplace(platform::ExcludeTrailingDelimiter(partial),
                                              platform::ExcludeTrailingDelimiter(to));
        error != 0) {
      platform::RemoveTree(partial);
      throw ECopyFileTo(to + ": " + Reason(error));
    }
  }
  if (progress) progress(Blocks(total), Blocks(total));
  return report;
}

platform::RemoveRefusal ClearFolder(const std::string& folder, const std::string& keepPrefix,
                                    const platform::ProtectedFolders& protectedFolders) {
  return platform::RemoveTree(folder, keepPrefix, protectedFolders);
}

std::string FormatSize(int64_t bytes, const platform::NumberSeparators& separators) {
  double value = static_cast<double>(bytes);
  const char* unit = "bytes";
  // For example, 1536 bytes become 1.5 Kb, shown as "1.50 Kb" with a dot as the decimal separator;
  // exactly 1024 bytes stay in bytes.
  if (bytes > 1024) {
    value /= 1024;
    unit = "Kb";
    if (value > 1024) {
      value /= 1024;
      unit = "Mb";
      if (value > 1024) {
        value /= 1024;
        unit = "Gb";
      }
    }
  }
  auto hundredths = static_cast<int64_t>(std::llround(value * 100));
  std::string whole = std::to_string(hundredths / 100);
  std::string grouped;
  for (size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0 && whole[i - 1] != '-') grouped += separators.thousands;
    grouped += whole[i];
  }
  int64_t fraction = hundredths % 100;
  if (fraction < 0) fraction = -fraction;
  char decimals[3] = {static_cast<char>('0' + fraction / 10), static_cast<char>('0' + fraction % 10), '\0'};
  return grouped + separators.decimal + decimals + " " + unit;
}

int64_t DiskFreeOnDrive(const std::string& folder) { return static_cast<int64_t>(platform::FreeBytesAt(folder)); }

}  // namespace quorvel
