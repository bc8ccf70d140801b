#pragma once
// Registry import files: a project lists the registry entries its engines need in an INI-style
// file that is applied at start (Install) and a second file that removes them at shutdown
// (Uninstall).
//
// File format (read as the profile functions of the original platform read INI files: section
// and key names without regard to letter case, values trimmed, one pair of enclosing quotes
// removed, at most kMaxProfileValueChars characters per value, and the section and key name
// lists limited to kMaxProfileListBytes each):
//  - each section names a key: root name, "\", subkey path ([HKEY_LOCAL_MACHINE\SOFTWARE\X]);
//    the root name is compared with exact letter case and any other text selects
//    HKEY_CURRENT_USER; a section name without "\" names a root key itself;
//  - install files: Name=dword:<integer> writes a DWORD (an integer that does not convert writes
//    0), Name=string:<text> writes a string with ##NAME## variables expanded; other lines are
//    ignored; "@" names the key's default value; a leading "-" of a section name is ignored;
//  - uninstall files: [-<key>] deletes the key with its subtree; Name=- deletes the value
//    (@=- empties the default value); other lines are ignored.
// The first write or delete that fails ends the file silently: what was written stays, later
// sections are not processed. A key that cannot be opened only skips its own section. A key that
// is already gone counts as removed.
//
// An uninstall file never deletes a root key or a key directly below a root
// ([-HKEY_CURRENT_USER], [-HKEY_CURRENT_USER\Software]): such a section is refused and logged.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/RegistryStore.h"

namespace quorvel {

class TQuorvelEnvVars;

// Profile function limits the import files are read with.
inline constexpr size_t kMaxProfileValueChars = 2047;
inline constexpr size_t kMaxProfileListBytes = 16384;

// Level 1 = main event, 2 = detail; the text starts with the client address ("0.0.0.0").
using TIniToRegLogEvent = std::function<void(int level, const std::string& text)>;

struct TRegSectionName {
  platform::RegistryRoot Root = platform::RegistryRoot::CurrentUser;
  std::string SubKey;
  bool DeleteKey = false;
};

// "[-HKEY_CURRENT_USER\Software\Vendor]" without its brackets -> root, subkey path, delete flag.
TRegSectionName ParseRegSectionName(std::string_view sectionName);
// A value as the profile functions hand it over: one pair of enclosing quotes (single or double)
// removed, then cut to kMaxProfileValueChars characters (a UTF-8 sequence is never split).
std::string ProfileValue(std::string_view trimmedValue);

class TIniToReg {
 public:
  // Without variables, "string:" values are written as they stand.
  TIniToReg() = default;
  explicit TIniToReg(const TQuorvelEnvVars& vars) : EnvVars(&vars) {}

  // Both return false when a failing write or delete ended the file early; a file that does not
  // exist (or cannot be read, which is logged) changes nothing and returns true.
  bool Install(const std::string& fileName);
  bool Uninstall(const std::string& fileName);

  const TQuorvelEnvVars* EnvVars = nullptr;  // not owned
  TIniToRegLogEvent OnLog;
  // The registry store folder; "" means the program's store (platform::RegistryFolder()).
  std::string RegistryFolder;

 private:
  void Log(int level, const std::string& text) const;
  std::string ExpandString(std::string_view text) const;
};

}  // namespace quorvel
