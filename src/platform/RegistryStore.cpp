/*
 * Keeps each registry root in its own store file and lets TRegistry read and change it. Reads go
 * through RootFiles::Read, which loads and parses the whole file on every call, so no tree is
 * cached between operations. Changes go through RootFiles::Modify. It takes an exclusive flock on
 * the root's lock file, re-reads the tree and runs a TreeChange lambda built by the calling
 * TRegistry method. It rewrites the file by temporary file and rename only when the lambda reports
 * a change. TRegistry itself remembers only the open key's root, path and rights, plus the last
 * error, which each public call clears first.
 */
#include "platform/RegistryStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/Folders.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/ProcessEnvironment.h"
#include "platform/UniqueFd.h"

namespace quorvel::platform {
namespace {

constexpr std::string_view kRegistrySubfolder = "/quorvel/registry";
constexpr std::string_view kFolderVariable = "QUORVEL_REGISTRY_DIR";
constexpr std::string_view kStoreExtension = ".registry";
constexpr std::string_view kLockExtension = ".lock";
// A store file is a handful of keys; anything this large is not ours to load.
constexpr off_t kMaxStoreFileBytes = 64 * 1024 * 1024;
// Owner-only permissions for a store folder created by EnsureFolder; an existing folder keeps its
// own mode.
constexpr mode_t kFolderMode = 0700;
// Rights that count as writing: OpenKey refuses an Access holding any of them on a read-only root.
// For example, kKeyRead (0x00020019) shares no bit with this mask and opens there, while
// kKeyAllAccess (0x000F003F) holds kKeySetValue (0x0002) and is refused.
constexpr uint32_t kWriteRights = kKeySetValue | kKeyCreateSubKey | kKeyCreateLink | kKeyDelete |
                                  0x00040000 /* WRITE_DAC */ | 0x00080000 /* WRITE_OWNER */;

// Both name lookups scan this table in order. RegistryRootName falls back to the current user's
// name for a value not listed, while RegistryRootFromName compares names exactly.
constexpr std::array<std::pair<RegistryRoot, std::string_view>, 7> kRootNames{{
    {RegistryRoot::ClassesRoot, "HKEY_CLASSES_ROOT"},
    {RegistryRoot::CurrentUser, "HKEY_CURRENT_USER"},
    {RegistryRoot::LocalMachine, "HKEY_LOCAL_MACHINE"},
    {RegistryRoot::Users, "HKEY_USERS"},
    {RegistryRoot::PerformanceData, "HKEY_PERFORMANCE_DATA"},
    {RegistryRoot::CurrentConfig, "HKEY_CURRENT_CONFIG"},
    {RegistryRoot::DynData, "HKEY_DYN_DATA"},
}};

// Guards gFolderForTesting, which one thread may set while others resolve the folder.
std::mutex gFolderMutex;
std::string gFolderForTesting;

// Gives text such as "Cannot open <path>: " followed by the C library's message for the errno
// value.
std::string SystemErrorText(std::string_view action, const std::string& path, int error) {
  return Format("%s %s: %s", {action, path, std::strerror(error)});
}

// A failure's kind and text; error None means the operation has not failed.
struct StoreFailure {
  RegistryError error = RegistryError::None;
  std::string text;
};

// What a change made to a root's tree: nothing, something (the file is rewritten), or a failure.
struct ChangeOutcome {
  // When failure.error is set, Modify returns that failure and writes nothing, whatever changed
  // says.
  bool changed = false;
  StoreFailure failure;
};
using TreeChange = std::function<ChangeOutcome(RegistryKeyNode&)>;

// Names one root's files in one folder: "<ROOT>.registry" holds the tree and "<ROOT>.lock" orders
// the writers. It opens nothing in its constructor and keeps no descriptor between calls, so a
// fresh instance per operation is enough.
class RootFiles {
 public:
  RootFiles(std::string folder, RegistryRoot root)
      : folder_(std::move(folder)),
        name_(RegistryRootName(root)),
        storePath_(folder_ + "/" + name_ + std::string(kStoreExtension)),
        root_(root) {}

  // The root as stored now; a missing file is an empty root.
  std::optional<RegistryKeyNode> Read(StoreFailure& failure) const {
    // An empty folder means RegistryFolder found no configuration folder, so the store cannot be
    // used at all.
    if (folder_.empty()) return Unusable(failure, "no folder for the registry store");
    // O_NOFOLLOW makes a symbolic link at the store path fail to open, and that failure is
    // reported as an unusable store.
    UniqueFd fd(::open(storePath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) {
      // No file yet is a fresh, empty root; the first change that reports something changed
      // creates the file.
      if (errno == ENOENT) return RegistryKeyNode();
      return Unusable(failure, SystemErrorText("Cannot open", storePath_, errno));
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) return Unusable(failure, SystemErrorText("Cannot read", storePath_, errno));
    // The size is checked before reading and again while reading, since the file may grow in
    // between; a file above kMaxStoreFileBytes is refused either way.
    if (info.st_size > kMaxStoreFileBytes) return Unusable(failure, "registry store file too large: " + storePath_);
    std::string text;
    char buffer[8192];
    for (;;) {
      ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
      // An interrupted read is retried; any other error ends the load.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Unusable(failure, SystemErrorText("Cannot read", storePath_, errno));
      if (got == 0) break;
      text.append(buffer, static_cast<size_t>(got));
      if (static_cast<off_t>(text.size()) > kMaxStoreFileBytes)
        return Unusable(failure, "registry store file too large: " + storePath_);
    }
    RegistryFileParseResult parsed = ParseRegistryFile(text);
    // The message names the file and keeps the parser's "line N: reason" text.
    if (!parsed.root) return Unusable(failure, Format("Damaged registry store file %s, %s", {storePath_, parsed.error}));
    return std::move(parsed.root);
  }

  // Runs change on the stored tree under the root's lock and stores the result when it changed.
  bool Modify(const TreeChange& change, StoreFailure& failure) const {
    // Checked first, so a read-only root creates neither the folder nor the lock file.
    if (!IsRegistryRootWritable(root_)) {
      failure = {RegistryError::AccessDenied, Format("Access denied: %s is read-only for this user", {name_})};
      return false;
    }
    if (folder_.empty()) return Refuse(failure, "no folder for the registry store");
    if (!EnsureFolder(failure)) return false;
    // The lock is a separate file because the store file is replaced by rename. A lock held on the
    // store file itself would belong to the old file, which the next writer no longer opens.
    std::string lockPath = folder_ + "/" + name_ + std::string(kLockExtension);
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.Valid()) return Refuse(failure, SystemErrorText("Cannot open", lockPath, errno));
    // Blocks only while another program rewrites this root, which takes milliseconds.
    while (::flock(lock.Get(), LOCK_EX) != 0) {
      // EINTR retries the wait; any other flock error refuses the change.
      if (errno != EINTR) return Refuse(failure, SystemErrorText("Cannot lock", lockPath, errno));
    }
    // Re-reading under the lock hands the change the tree other writers left, so their changes are
    // kept. The flock lasts while the lock descriptor stays open, through the change and the
    // write.
    std::optional<RegistryKeyNode> tree = Read(failure);
    if (!tree) return false;
    ChangeOutcome outcome = change(*tree);
    if (outcome.failure.error != RegistryError::None) {
      failure = std::move(outcome.failure);
      return false;
    }
    // An unchanged tree, such as a value set to what it already held, leaves the file untouched
    // and still counts as success.
    return !outcome.changed || Write(*tree, failure);
  }

 private:
  // Returns nullopt_t so Read can pass it straight back as its optional result.
  static std::nullopt_t Unusable(StoreFailure& failure, std::string text) {
    failure = {RegistryError::StoreUnusable, std::move(text)};
    return std::nullopt;
  }
  static bool Refuse(StoreFailure& failure, std::string text) {
    Unusable(failure, std::move(text));
    return false;
  }

  // Another program may create the folder between the check and mkdir, so EEXIST counts as
  // success.
  bool EnsureFolder(StoreFailure& failure) const {
    if (DirectoryExists(folder_)) return true;
    std::string parent = FolderOf(folder_);
    if (!parent.empty()) ForceDirectories(parent);
    if (::mkdir(folder_.c_str(), kFolderMode) != 0 && errno != EEXIST)
      return Refuse(failure, SystemErrorText("Cannot create", folder_, errno));
    return true;
  }

  bool Write(const RegistryKeyNode& tree, StoreFailure& failure) const {
    std::string text = SerializeRegistryFile(tree);
    // The temporary file sits in the store folder, so rename replaces the old file on the same
    // file system in one step; mkostemp fills in the six X's.
    std::string tempPath = folder_ + "/." + name_ + ".XXXXXX";
    UniqueFd fd(::mkostemp(tempPath.data(), O_CLOEXEC));
    if (!fd.Valid()) return Refuse(failure, SystemErrorText("Cannot create", tempPath, errno));
    int error = 0;
    // fsync comes before rename, so the new name never points at unflushed data. The first errno
    // is kept: a close error only counts when writing succeeded.
    if (!WriteAll(fd.Get(), text) || ::fsync(fd.Get()) != 0) error = errno;
    // Release hands the descriptor over to close, so UniqueFd no longer owns it.
    if (::close(fd.Release()) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(tempPath.c_str(), storePath_.c_str()) != 0) error = errno;
    // On any failure the temporary file is removed and the old store file stays as it was.
    if (error != 0) {
      ::unlink(tempPath.c_str());
      return Refuse(failure, SystemErrorText("Cannot write", storePath_, error));
    }
    // A folder that cannot be opened or flushed does not fail the write, since the new file is
    // already in place.
    UniqueFd folderFd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.Valid()) ::fsync(folderFd.Get());  // makes the rename itself durable
    return true;
  }

  static bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
      // write may take only part of the text, and the loop goes on with the rest. A result of zero
      // counts as failure, so the loop cannot spin.
      ssize_t put = ::write(fd, text.data(), text.size());
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      text.remove_prefix(static_cast<size_t>(put));
    }
    return true;
  }

  std::string folder_;
  std::string name_;
  std::string storePath_;
  RegistryRoot root_;
};

// Reports changed as false, so Modify writes nothing and fails with NotFound and the key's joined
// path.
ChangeOutcome KeyMissing(const RegistryPath& path) {
  return {false, {RegistryError::NotFound, "Key not found: " + JoinRegistryPath(path)}};
}

}  // namespace

std::string_view RegistryRootName(RegistryRoot root) {
  for (const auto& [value, name] : kRootNames)
    if (value == root) return name;
  return "HKEY_CURRENT_USER";
}

std::optional<RegistryRoot> RegistryRootFromName(std::string_view name) {
  for (const auto& [value, rootName] : kRootNames)
    if (rootName == name) return value;
  return std::nullopt;
}

bool IsRegistryRootWritable(RegistryRoot root) {
  // The two current-user roots are writable by anyone; every other root needs an effective user id
  // of 0.
  if (root == RegistryRoot::CurrentUser || root == RegistryRoot::ClassesRoot) return true;
  return ::geteuid() == 0;
}

// Resolved on every call. Setting the testing folder or the environment variable therefore affects
// later operations of existing TRegistry objects that have no folder of their own.
std::string RegistryFolder() {
  {
    std::lock_guard lock(gFolderMutex);
    if (!gFolderForTesting.empty()) return gFolderForTesting;
  }
  const ProcessEnvironment& env = ProcessEnvironment::Instance();
  // A variable that is set but empty counts as unset.
  if (std::optional<std::string> configured = env.Get(kFolderVariable); configured && !configured->empty())
    return ExcludeTrailingDelimiter(*configured);
  std::string config = ConfigFolder(env);
  // An empty configuration folder yields an empty result, which RootFiles reports as an unusable
  // store.
  return config.empty() ? std::string() : config + std::string(kRegistrySubfolder);
}

void SetRegistryFolderForTesting(std::string folder) {
  std::lock_guard lock(gFolderMutex);
  gFolderForTesting = std::move(folder);
}

TRegistry::TRegistry(RegistryRoot root, std::string storeFolder) : RootKey(root), storeFolder_(std::move(storeFolder)) {}

// A folder given to the constructor wins over RegistryFolder.
std::string TRegistry::FolderInUse() const { return storeFolder_.empty() ? RegistryFolder() : storeFolder_; }

// Always returns false, so callers can end with return Fail(...) and keep the error for LastError.
bool TRegistry::Fail(RegistryError error, std::string text) {
  lastError_ = error;
  lastErrorText_ = std::move(text);
  return false;
}

void TRegistry::ClearError() {
  lastError_ = RegistryError::None;
  lastErrorText_.clear();
}

// Reads the root file anew each time; on failure the store's error kind and text become the
// object's last error.
std::optional<RegistryKeyNode> TRegistry::LoadRoot(RegistryRoot root) {
  StoreFailure failure;
  std::optional<RegistryKeyNode> tree = RootFiles(FolderInUse(), root).Read(failure);
  if (!tree) Fail(failure.error, failure.text);
  return tree;
}

bool TRegistry::OpenKey(std::string_view path, bool canCreate) {
  // Closed first, so a failed open leaves no key open.
  CloseKey();
  ClearError();
  std::optional<RegistryPath> components = SplitRegistryPath(path);
  if (!components) return Fail(RegistryError::InvalidName, "Invalid key name: " + std::string(path));
  // Only an Access holding a write right is checked here; a read-only Access opens keys of any
  // root.
  if ((Access & kWriteRights) != 0 && !IsRegistryRootWritable(RootKey))
    return Fail(RegistryError::AccessDenied,
                Format("Access denied: %s is read-only for this user", {RegistryRootName(RootKey)}));
  std::optional<RegistryKeyNode> tree = LoadRoot(RootKey);
  if (!tree) return false;
  // A missing key is created under Modify, which re-reads the tree. If another program created the
  // key in the meantime, created stays false and nothing is written.
  if (FindRegistryKey(*tree, *components) == nullptr) {
    if (!canCreate) return Fail(RegistryError::NotFound, "Key not found: " + JoinRegistryPath(*components));
    StoreFailure failure;
    auto create = [&](RegistryKeyNode& root) {
      bool created = false;
      CreateRegistryKey(root, *components, created);
      return ChangeOutcome{created, {}};
    };
    if (!RootFiles(FolderInUse(), RootKey).Modify(create, failure)) return Fail(failure.error, failure.text);
  }
  keyOpen_ = true;
  openRoot_ = RootKey;
  openPath_ = std::move(*components);
  // The rights are copied now, so later changes of Access do not affect the open key.
  openAccess_ = Access;
  return true;
}

bool TRegistry::OpenKeyReadOnly(std::string_view path) {
  // Access becomes kKeyRead only for this call and is then restored. The open key holds read
  // rights while the caller's Access is kept.
  uint32_t saved = Access;
  Access = kKeyRead;
  bool opened = OpenKey(path, false);
  Access = saved;
  return opened;
}

void TRegistry::CloseKey() {
  keyOpen_ = false;
  openPath_.clear();
  openAccess_ = 0;
}

std::string TRegistry::CurrentPath() const { return keyOpen_ ? JoinRegistryPath(openPath_) : std::string(); }

bool TRegistry::KeyExists(std::string_view path) {
  ClearError();
  std::optional<RegistryPath> components = SplitRegistryPath(path);
  if (!components) return Fail(RegistryError::InvalidName, "Invalid key name: " + std::string(path));
  std::optional<RegistryKeyNode> tree = LoadRoot(RootKey);
  // A root that cannot be read returns false with LastError set; a missing key returns false with
  // no error.
  return tree && FindRegistryKey(*tree, *components) != nullptr;
}

bool TRegistry::DeleteKey(std::string_view path) {
  ClearError();
  std::optional<RegistryPath> components = SplitRegistryPath(path);
  // An empty path names the root, which cannot be deleted.
  if (!components || components->empty())
    return Fail(RegistryError::InvalidName, "Invalid key name: " + std::string(path));
  StoreFailure failure;
  auto remove = [&](RegistryKeyNode& root) {
    return DeleteRegistryKey(root, *components) ? ChangeOutcome{true, {}} : KeyMissing(*components);
  };
  if (!RootFiles(FolderInUse(), RootKey).Modify(remove, failure)) return Fail(failure.error, failure.text);
  // The open key is closed if it is the deleted key or lies below it, comparing component by
  // component without regard to case. For example, deleting "Software\A" with "software\a\b" open
  // closes it, while deleting "Software\A\B" with "Software\A" open does not.
  if (keyOpen_ && openRoot_ == RootKey && openPath_.size() >= components->size() &&
      std::equal(components->begin(), components->end(), openPath_.begin(), SameText))
    CloseKey();
  return true;
}

// The returned pointer points into tree, so each caller keeps its own tree alive while it uses the
// value.
const RegistryValue* TRegistry::FindOpenKeyValue(std::string_view name, std::optional<RegistryKeyNode>& tree) {
  ClearError();
  const RegistryKeyNode* key = LoadOpenKey(kKeyQueryValue, tree);
  if (key == nullptr) return nullptr;
  const RegistryValue* value = key->FindValue(name);
  if (value == nullptr) Fail(RegistryError::NotFound, "Value not found: " + std::string(name));
  return value;
}

bool TRegistry::ValueExists(std::string_view name) {
  std::optional<RegistryKeyNode> tree;
  return FindOpenKeyValue(name, tree) != nullptr;
}

RegistryDataType TRegistry::GetDataType(std::string_view name) {
  std::optional<RegistryKeyNode> tree;
  const RegistryValue* value = FindOpenKeyValue(name, tree);
  return value ? value->type : RegistryDataType::None;
}

std::string TRegistry::ReadString(std::string_view name) {
  std::optional<RegistryKeyNode> tree;
  const RegistryValue* value = FindOpenKeyValue(name, tree);
  if (value == nullptr) return {};
  if (value->type == RegistryDataType::String) return value->bytes;
  Fail(RegistryError::WrongType, "Not a string value: " + std::string(name));
  return {};
}

std::optional<int32_t> TRegistry::ReadInteger(std::string_view name) {
  std::optional<RegistryKeyNode> tree;
  const RegistryValue* value = FindOpenKeyValue(name, tree);
  if (value == nullptr) return std::nullopt;
  if (value->type != RegistryDataType::DWord) {
    Fail(RegistryError::WrongType, "Not a DWORD value: " + std::string(name));
    return std::nullopt;
  }
  // The stored 32-bit pattern is read as signed, so 4294967295 gives -1, the reverse of
  // WriteInteger's cast.
  return static_cast<int32_t>(value->dword);
}

// A missing or non-DWORD value reads as 0 and thus false, with LastError set by ReadInteger.
bool TRegistry::ReadBool(std::string_view name) { return ReadInteger(name).value_or(0) != 0; }

std::optional<std::string> TRegistry::ReadBinaryData(std::string_view name) {
  std::optional<RegistryKeyNode> tree;
  const RegistryValue* value = FindOpenKeyValue(name, tree);
  if (value == nullptr) return std::nullopt;
  if (value->type != RegistryDataType::Binary) {
    Fail(RegistryError::WrongType, "Not a binary value: " + std::string(name));
    return std::nullopt;
  }
  return value->bytes;
}

bool TRegistry::CheckOpenForWriting() {
  ClearError();
  if (!keyOpen_) return Fail(RegistryError::NoKeyOpen, "No key is open");
  // Checked against the rights the key was opened with, not the current Access; a key opened with
  // kKeyRead lacks kKeySetValue and is refused.
  if ((openAccess_ & kKeySetValue) == 0) return Fail(RegistryError::AccessDenied, "Key not opened for writing");
  return true;
}

bool TRegistry::ChangeOpenKey(RegistryValue value) {
  if (!CheckOpenForWriting()) return false;
  StoreFailure failure;
  auto store = [&](RegistryKeyNode& root) {
    // The key is looked up again in the freshly read tree, since another program may have deleted
    // it after it was opened.
    RegistryKeyNode* key = FindRegistryKey(root, openPath_);
    if (key == nullptr) return KeyMissing(openPath_);
    // SetValue reports false for an identical value, which spares the rewrite.
    return ChangeOutcome{key->SetValue(std::move(value)), {}};
  };
  if (!RootFiles(FolderInUse(), openRoot_).Modify(store, failure)) return Fail(failure.error, failure.text);
  return true;
}

bool TRegistry::WriteString(std::string_view name, std::string_view value) {
  return ChangeOpenKey({std::string(name), RegistryDataType::String, std::string(value), 0});
}

bool TRegistry::WriteInteger(std::string_view name, int32_t value) {
  return ChangeOpenKey({std::string(name), RegistryDataType::DWord, {}, static_cast<uint32_t>(value)});
}

bool TRegistry::WriteBool(std::string_view name, bool value) { return WriteInteger(name, value ? 1 : 0); }

bool TRegistry::WriteBinaryData(std::string_view name, std::string_view bytes) {
  return ChangeOpenKey({std::string(name), RegistryDataType::Binary, std::string(bytes), 0});
}

bool TRegistry::DeleteValue(std::string_view name) {
  if (!CheckOpenForWriting()) return false;
  StoreFailure failure;
  auto remove = [&](RegistryKeyNode& root) {
    RegistryKeyNode* key = FindRegistryKey(root, openPath_);
    if (key == nullptr) return KeyMissing(openPath_);
    // A missing value is a failure, so nothing is written and LastError is NotFound.
    if (!key->RemoveValue(name)) return ChangeOutcome{false, {RegistryError::NotFound, "Value not found: " + std::string(name)}};
    return ChangeOutcome{true, {}};
  };
  if (!RootFiles(FolderInUse(), openRoot_).Modify(remove, failure)) return Fail(failure.error, failure.text);
  return true;
}

const RegistryKeyNode* TRegistry::LoadOpenKey(uint32_t neededRight, std::optional<RegistryKeyNode>& tree) {
  if (!keyOpen_) {
    Fail(RegistryError::NoKeyOpen, "No key is open");
    return nullptr;
  }
  // The right is checked before the file is read, so a refused call does no file I/O.
  if ((openAccess_ & neededRight) == 0) {
    Fail(RegistryError::AccessDenied, "Access denied: the key was not opened with the right needed");
    return nullptr;
  }
  tree = LoadRoot(openRoot_);
  if (!tree) return nullptr;
  const RegistryKeyNode* key = FindRegistryKey(*tree, openPath_);
  if (key == nullptr) Fail(RegistryError::NotFound, "Key not found: " + CurrentPath());
  return key;
}

std::vector<std::string> TRegistry::GetKeyNames() {
  ClearError();
  std::vector<std::string> names;
  std::optional<RegistryKeyNode> tree;
  if (const RegistryKeyNode* key = LoadOpenKey(kKeyEnumerateSubKeys, tree))
    for (const auto& entry : key->subKeys) names.push_back(entry.second->name);
  return names;
}

std::vector<std::string> TRegistry::GetValueNames() {
  ClearError();
  std::vector<std::string> names;
  std::optional<RegistryKeyNode> tree;
  if (const RegistryKeyNode* key = LoadOpenKey(kKeyQueryValue, tree))
    for (const RegistryValue& value : key->values) names.push_back(value.name);
  return names;
}

}  // namespace quorvel::platform
