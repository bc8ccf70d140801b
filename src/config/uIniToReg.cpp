/*
 * Applies and removes registry entries listed in INI-style files. Install and Uninstall both load
 * the file and turn it into ImportSection records through ReadImportFile, which trims the name
 * lists to the profile-list limit and passes each value through ProfileValue. They then walk the
 * sections in order on one TRegistry, setting its root for each section before opening the key.
 * ParseRegSectionName splits each section name into root, subkey and delete flag. A failed write
 * or delete returns false at once, while a NotFound error during removal counts as done.
 */
#include "config/uIniToReg.h"

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "config/uIniDocument.h"
#include "config/uIniValues.h"
#include "config/uQuorvelEnvVars.h"
#include "platform/SocketAddress.h"
#include "platform/Format.h"
#include "platform/Strings.h"

namespace quorvel {
namespace {

using platform::RegistryError;
using platform::TRegistry;

constexpr std::string_view kNoClient = platform::kNoClientAddress;
constexpr std::string_view kDWordPrefix = "dword:";
constexpr std::string_view kStringPrefix = "string:";
constexpr std::string_view kDeleteMark = "-";
constexpr std::string_view kDefaultValueName = "@";

// One section as the profile functions present it: its name and its key=value pairs, in file
// order (a key repeated in the section reads the value of its first line each time).
struct ImportSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;
};

// Names handed over in a buffer of kMaxProfileListBytes (each name and a NUL, one final NUL):
// the names that do not fit are not seen.
std::vector<std::string> FitProfileList(std::vector<std::string> names) {
  // Starts at 1 for the list's final NUL. Example: names "AB" and "C" take 1 + 3 + 2 = 6 bytes.
  // The first name that overflows ends the list, so any shorter name after it is dropped too.
  size_t used = 1;
  size_t fitting = 0;
  for (; fitting < names.size(); ++fitting) {
    used += names[fitting].size() + 1;
    if (used > kMaxProfileListBytes) break;
  }
  names.resize(fitting);
  return names;
}

std::vector<ImportSection> ReadImportFile(const TIniDocument& document) {
  std::vector<ImportSection> sections;
  for (std::string& name : FitProfileList(document.SectionNames())) {
    ImportSection section{std::move(name), {}};
    for (std::string& key : FitProfileList(document.KeyNames(section.name))) {
      // A key listed by KeyNames but without a value reads as "".
      std::string value = ProfileValue(document.Get(section.name, key).value_or(""));
      section.entries.emplace_back(std::move(key), std::move(value));
    }
    sections.push_back(std::move(section));
  }
  return sections;
}

// "@" becomes the empty value name, which is how the registry addresses a key's default value.
std::string ValueName(const std::string& key) { return key == kDefaultValueName ? std::string() : key; }

std::string FullKeyName(const TRegSectionName& section) {
  std::string name(platform::RegistryRootName(section.Root));
  if (!section.SubKey.empty()) name += "\\" + section.SubKey;
  return name;
}

// A missing key or value has nothing left to undo; every other failure ends the file.
bool RemovalFailed(const TRegistry& registry) { return registry.LastError() != RegistryError::NotFound; }

}  // namespace

TRegSectionName ParseRegSectionName(std::string_view sectionName) {
  TRegSectionName parsed;
  // Example: "-HKEY_CURRENT_USER\Software\X" gives DeleteKey true and SubKey "Software\X".
  // "HKEY_LOCAL_MACHINE" alone leaves SubKey empty, which names the root itself.
  if (sectionName.starts_with('-')) {
    parsed.DeleteKey = true;
    sectionName.remove_prefix(1);
  }
  size_t backslash = sectionName.find('\\');
  std::string_view rootName = sectionName.substr(0, backslash);
  // Any root text that RegistryRootFromName rejects falls back to the current user. This includes
  // the empty text before the backslash in "\Software".
  parsed.Root = platform::RegistryRootFromName(rootName).value_or(platform::RegistryRoot::CurrentUser);
  if (backslash != std::string_view::npos) parsed.SubKey = std::string(sectionName.substr(backslash + 1));
  return parsed;
}

std::string ProfileValue(std::string_view trimmedValue) {
  std::string_view value = trimmedValue;
  // Quotes are stripped only when both ends hold the same quote character, so 'a" stays as
  // written.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  size_t characters = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    // Characters are counted by UTF-8 lead bytes, meaning any byte not of the form 10xxxxxx. The
    // cut falls on the lead byte of character kMaxProfileValueChars + 1, so the continuation bytes
    // of the last kept character stay. Example: 2048 ASCII letters keep 2047.
    bool startsCharacter = (static_cast<unsigned char>(value[i]) & 0xC0) != 0x80;
    if (startsCharacter && ++characters > kMaxProfileValueChars) return std::string(value.substr(0, i));
  }
  return std::string(value);
}

void TIniToReg::Log(int level, const std::string& text) const {
  if (OnLog) OnLog(level, text);
}

std::string TIniToReg::ExpandString(std::string_view text) const {
  return EnvVars ? EnvVars->Expand(text) : std::string(text);
}

bool TIniToReg::Install(const std::string& fileName) {
  std::optional<TIniDocument> document;
  try {
    document = TIniDocument::LoadExistingFile(fileName);
  } catch (const std::exception& error) {
    Log(2, Format("%s Registry file not applied: %s", {kNoClient, error.what()}));
    // An unreadable file is logged and treated like a missing one: nothing changes and true is
    // returned.
    return true;
  }
  if (!document) return true;
  // The registry is opened once on the current user. RootKey is then reassigned for each section
  // before each OpenKey.
  TRegistry registry(platform::RegistryRoot::CurrentUser, RegistryFolder);
  for (const ImportSection& section : ReadImportFile(*document)) {
    // 1. Key: a leading "-" means nothing in an install file.
    TRegSectionName key = ParseRegSectionName(section.name);
    registry.RootKey = key.Root;
    registry.Access = platform::kKeyAllAccess;
    // 2. Open, creating it with its parents; a key that cannot be opened skips its section.
    if (!registry.OpenKey(key.SubKey, true)) continue;
    // 3. Values in file order.
    for (const auto& [name, value] : section.entries) {
      bool written = true;
      // Prefixes match without regard to case. A dword text that does not convert writes 0. A
      // value with neither prefix leaves written true and is skipped.
      if (StartsWithNoCase(value, kDWordPrefix))
        written = registry.WriteInteger(ValueName(name),
                                        ParseIniInteger(std::string_view(value).substr(kDWordPrefix.size())).value_or(0));
      else if (StartsWithNoCase(value, kStringPrefix))
        written = registry.WriteString(ValueName(name), ExpandString(std::string_view(value).substr(kStringPrefix.size())));
      // Returning here leaves every earlier write in place and processes no later section.
      if (!written) return false;
    }
    registry.CloseKey();
  }
  return true;
}

bool TIniToReg::Uninstall(const std::string& fileName) {
  std::optional<TIniDocument> document;
  try {
    document = TIniDocument::LoadExistingFile(fileName);
  } catch (const std::exception& error) {
    Log(2, Format("%s Registry file not applied: %s", {kNoClient, error.what()}));
    return true;
  }
  if (!document) return true;
  TRegistry registry(platform::RegistryRoot::CurrentUser, RegistryFolder);
  for (const ImportSection& section : ReadImportFile(*document)) {
    TRegSectionName key = ParseRegSectionName(section.name);
    registry.RootKey = key.Root;
    registry.Access = platform::kKeyAllAccess;
    if (key.DeleteKey) {
      // A root or a key directly below one (Software, SYSTEM, ...) is never a project's own.
      std::optional<platform::RegistryPath> path = platform::SplitRegistryPath(key.SubKey);
      // A path of fewer than two parts is the root itself (empty SubKey) or a key directly below a
      // root, such as "Software".
      if (path && path->size() < 2) {
        Log(2, Format("%s Registry file %s: refused to delete the key %s, a root key or a key directly below one",
                      {kNoClient, fileName, FullKeyName(key)}));
        continue;
      }
      // Deletes the key with its subtree. A key that is already gone passes.
      if (!registry.DeleteKey(key.SubKey) && RemovalFailed(registry)) return false;
      continue;
    }
    // The key is opened without creating it, so a missing key skips its section instead of being
    // created empty.
    if (!registry.OpenKey(key.SubKey, false)) continue;
    for (const auto& [name, value] : section.entries) {
      // Only a value of exactly "-" removes anything; every other line is ignored.
      if (value != kDeleteMark) continue;
      if (name == kDefaultValueName) {
        // The default value is emptied by writing "" to it, not deleted.
        if (!registry.WriteString("", "")) return false;
      } else if (!registry.DeleteValue(name) && RemovalFailed(registry)) {
        return false;
      }
    }
    registry.CloseKey();
  }
  return true;
}

}  // namespace quorvel
