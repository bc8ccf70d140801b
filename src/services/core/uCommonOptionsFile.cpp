/*
 * Reads and writes single values of an INI-style file, loading the whole file as lines on every
 * call. Section headers are trimmed lines in brackets, and section and key names are matched with
 * SameText. A write edits the line list in memory, writes it to a temporary sibling file and
 * renames that over the original.
 */
#include "services/core/uCommonOptionsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/Strings.h"

namespace quorvel {
namespace {

// Sets exists from access() first, so a missing file gives no lines and no error. A path that is
// not a regular file, or that cannot be opened, throws. A trailing carriage return is dropped, so
// CRLF lines read the same as LF lines.
std::vector<std::string> ReadLines(const std::string& fileName, bool& exists) {
  exists = ::access(fileName.c_str(), F_OK) == 0;
  std::vector<std::string> lines;
  if (!exists) return lines;
  struct stat info{};
  if (::stat(fileName.c_str(), &info) != 0) throw std::runtime_error(fileName + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw std::runtime_error(fileName + ": not a regular file");
  std::ifstream file(fileName, std::ios::binary);
  if (!file) throw std::runtime_error(fileName + ": " + std::strerror(errno));
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  if (file.bad()) throw std::runtime_error(fileName + ": read error");
  return lines;
}

bool IsSectionHeader(const std::string& trimmed, std::string* name) {
  if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return false;
  if (name) *name = Trim(std::string_view(trimmed).substr(1, trimmed.size() - 2));
  return true;
}

}  // namespace

std::optional<std::string> ReadCommonOption(const std::string& fileName, const std::string& section,
                                            const std::string& ident) {
  bool exists = false;
  std::vector<std::string> lines = ReadLines(fileName, exists);
  if (!exists) return std::nullopt;
  bool inSection = false;
  for (const auto& line : lines) {
    std::string trimmed = Trim(line), name;
    if (IsSectionHeader(trimmed, &name)) {
      // A later header with another name turns matching off again, so only keys inside a matching
      // section count.
      inSection = SameText(name, section);
      continue;
    }
    size_t eq = trimmed.find('=');
    if (inSection && eq != std::string::npos && SameText(Trim(trimmed.substr(0, eq)), ident))
      return Trim(trimmed.substr(eq + 1));
  }
  // The file exists but holds no such key, so the result is an empty string rather than nullopt.
  return std::string();
}

void WriteCommonOption(const std::string& fileName, const std::string& section, const std::string& ident,
                       const std::string& value) {
  bool exists = false;
  std::vector<std::string> lines = ReadLines(fileName, exists);
  int sectionLine = -1, keyLine = -1, sectionEnd = static_cast<int>(lines.size());
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    std::string trimmed = Trim(lines[static_cast<size_t>(i)]), name;
    if (IsSectionHeader(trimmed, &name)) {
      // The first matching section wins: the next header ends the scan. When that section is the
      // last one, sectionEnd stays equal to the line count.
      if (sectionLine >= 0) {
        sectionEnd = i;
        break;
      }
      if (SameText(name, section)) sectionLine = i;
      continue;
    }
    size_t eq = trimmed.find('=');
    if (sectionLine >= 0 && keyLine < 0 && eq != std::string::npos && SameText(Trim(trimmed.substr(0, eq)), ident))
      keyLine = i;
  }
  std::string entry = ident + "=" + value;
  if (keyLine >= 0) {
    lines[static_cast<size_t>(keyLine)] = entry;
  } else if (sectionLine >= 0) {
    // A new key goes just before the next header, or at the end of the file when the section is
    // last.
    lines.insert(lines.begin() + sectionEnd, entry);
  } else {
    lines.push_back("[" + section + "]");
    lines.push_back(entry);
  }
  std::string temporary = fileName + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(fileName + ": " + std::strerror(errno));
    for (const auto& line : lines) out << line << "\r\n";
    out.flush();
    if (!out) {
      ::unlink(temporary.c_str());
      throw std::runtime_error(fileName + ": write error");
    }
  }
  if (::rename(temporary.c_str(), fileName.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw std::runtime_error(fileName + ": " + std::strerror(error));
  }
}

}  // namespace quorvel
