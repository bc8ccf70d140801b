#pragma once
// The registry this program keeps for itself: each root key is one text file (format in
// platform/RegistryFile.h) in the store folder, by default $XDG_CONFIG_HOME/quorvel/registry.
//
// Every change runs under an exclusive flock on "<ROOT>.lock" and starts by re-reading the root's
// file, so programs writing at the same time never lose each other's changes; the new file is
// written to a temporary file, flushed to disk and renamed over the old one, so a reader (which
// takes no lock) always sees a whole file. The machine-wide roots are read-only unless the
// program runs as root: opening one of their keys for writing fails, as it does for a user
// without administrator rights on the original platform.
//
// TRegistry works like a classic registry accessor: choose RootKey and Access, open a key by
// its path below the root ("\Software\Vendor\App" - the leading "\" is optional, paths are always
// taken from the root), then read and write the values of the open key. Key and value names
// compare without regard to ASCII letter case and keep the case they were created with. One
// TRegistry object serves one thread at a time; any number of objects and programs may share a
// store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/RegistryFile.h"

namespace quorvel::platform {

enum class RegistryRoot { ClassesRoot, CurrentUser, LocalMachine, Users, PerformanceData, CurrentConfig, DynData };

// "HKEY_CURRENT_USER" and so on; the name is also the store file's name.
std::string_view RegistryRootName(RegistryRoot root);
// Exact letter case, as registry import files name their roots.
std::optional<RegistryRoot> RegistryRootFromName(std::string_view name);
// Roots of the current user (CurrentUser, ClassesRoot) are always writable, the others only
// when the program runs as root.
bool IsRegistryRootWritable(RegistryRoot root);

// The store folder: the one set for testing, else $QUORVEL_REGISTRY_DIR, else
// ConfigFolder()/quorvel/registry.
std::string RegistryFolder();
// Points every TRegistry created without a folder of its own at another folder; "" restores
// the default. Tests use it so that they never touch the user's own store.
void SetRegistryFolderForTesting(std::string folder);

// Access rights, with the values of the original platform (KEY_ALL_ACCESS is 0xF003F there).
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeySetValue = 0x0002;
inline constexpr uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr uint32_t kKeyNotify = 0x0010;
inline constexpr uint32_t kKeyCreateLink = 0x0020;
inline constexpr uint32_t kKeyDelete = 0x00010000;
inline constexpr uint32_t kKeyRead = 0x00020019;
inline constexpr uint32_t kKeyWrite = 0x00020006;
inline constexpr uint32_t kKeyAllAccess = 0x000F003F;

enum class RegistryError { None, NotFound, AccessDenied, InvalidName, WrongType, NoKeyOpen, StoreUnusable };

class TRegistry {
 public:
  // storeFolder "" means RegistryFolder().
  explicit TRegistry(RegistryRoot root = RegistryRoot::CurrentUser, std::string storeFolder = {});

  // Root and access used by the next OpenKey, OpenKeyReadOnly, KeyExists and DeleteKey; an open
  // key keeps the root and access it was opened with.
  RegistryRoot RootKey = RegistryRoot::CurrentUser;
  uint32_t Access = kKeyAllAccess;

  // Opens the key with Access, creating it and its missing parents when canCreate is set. Opening
  // with write rights fails on a root that is read-only for this process.
  bool OpenKey(std::string_view path, bool canCreate);
  // Opens an existing key for reading only; writes through it fail.
  bool OpenKeyReadOnly(std::string_view path);
  void CloseKey();
  bool HasOpenKey() const { return keyOpen_; }
  // Path of the open key below the root, "\" separated, without leading "\"; "" when none.
  std::string CurrentPath() const;

  // Paths below the root, independent of the open key.
  bool KeyExists(std::string_view path);
  // Deletes the key with its whole subtree; false for the root itself or a missing key.
  bool DeleteKey(std::string_view path);

  // Values of the open key. The empty name is the key's default value. Reads of a missing
  // value (or one of another type) give "" / nullopt / empty data and set LastError.
  bool ValueExists(std::string_view name);
  RegistryDataType GetDataType(std::string_view name);
  std::string ReadString(std::string_view name);
  std::optional<int32_t> ReadInteger(std::string_view name);
  // A DWORD value; only a non-zero value is true. Missing reads as false.
  bool ReadBool(std::string_view name);
  std::optional<std::string> ReadBinaryData(std::string_view name);
  bool WriteString(std::string_view name, std::string_view value);
  bool WriteInteger(std::string_view name, int32_t value);
  bool WriteBool(std::string_view name, bool value);
  bool WriteBinaryData(std::string_view name, std::string_view bytes);
  bool DeleteValue(std::string_view name);
  // Sub-key names in case-insensitive order; value names in the order they were first written.
  std::vector<std::string> GetKeyNames();
  std::vector<std::string> GetValueNames();

  // Why the last failing operation failed.
  RegistryError LastError() const { return lastError_; }
  const std::string& LastErrorText() const { return lastErrorText_; }

 private:
  bool Fail(RegistryError error, std::string text);
  void ClearError();
  std::string FolderInUse() const;
  // The tree of the open key's root as stored now, or nullopt (error set) when it cannot be read.
  std::optional<RegistryKeyNode> LoadRoot(RegistryRoot root);
  // The open key in a fresh copy of its root's tree, or nullptr (error set).
  const RegistryKeyNode* LoadOpenKey(uint32_t neededRight, std::optional<RegistryKeyNode>& tree);
  const RegistryValue* FindOpenKeyValue(std::string_view name, std::optional<RegistryKeyNode>& tree);
  bool ChangeOpenKey(RegistryValue value);
  bool CheckOpenForWriting();

  std::string storeFolder_;
  bool keyOpen_ = false;
  RegistryRoot openRoot_ = RegistryRoot::CurrentUser;
  RegistryPath openPath_;
  uint32_t openAccess_ = 0;
  RegistryError lastError_ = RegistryError::None;
  std::string lastErrorText_;
};

}  // namespace quorvel::platform
