/*
 * Answers where the program's well-known folders are and creates the private ones it needs. User
 * folders come from a ProcessEnvironment, with XDG variables first and the home folder as
 * fallback. The private temporary and runtime folders go through EnsurePrivateFolder, which checks
 * owner and mode before a folder is used. The one shared state is the private-temp parent
 * override, which tests set and PrivateTempBase reads under a mutex. GIO finds the browser, and
 * gethostname gives the machine name.
 */
#include "platform/Folders.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/Paths.h"
#include "platform/Strings.h"
#include "platform/UniqueFd.h"

namespace quorvel::platform {
namespace {

constexpr const char* kPrivateTempBase = "/tmp";
constexpr const char* kPrivateTempPrefix = "quorvel-";
constexpr const char* kRuntimeSubfolder = "quorvel";
constexpr const char* kBrowserUriScheme = "http";
constexpr const char* kBrowserContentType = "text/html";
constexpr const char* kBrowserAlternative = "x-www-browser";
constexpr mode_t kPrivateMode = S_IRWXU;
// Size of the scratch buffer getpwuid_r fills with the account's strings.
constexpr size_t kPasswdBufferSize = 16384;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using AppInfoPtr = std::unique_ptr<GAppInfo, GObjectUnref>;

struct GFree {
  void operator()(gchar* text) const { g_free(text); }
};
using GStringPtr = std::unique_ptr<gchar, GFree>;

// The mutex and the override are function-local statics, so they are built on first use.
std::mutex& PrivateTempBaseMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& PrivateTempBaseOverride() {
  static std::string base;
  return base;
}

// Copies the override while the lock is held, so a test changing it at the same time cannot tear
// the result.
std::string PrivateTempBase() {
  std::lock_guard lock(PrivateTempBaseMutex());
  return PrivateTempBaseOverride().empty() ? std::string(kPrivateTempBase) : PrivateTempBaseOverride();
}

[[noreturn]] void ThrowSystemError(int code, const std::string& what) {
  throw std::system_error(code, std::system_category(), what);
}

// The XDG base-folder rule: only an absolute value counts, anything else means "unset".
std::optional<std::string> AbsoluteVariable(const ProcessEnvironment& env, const char* name) {
  // A relative or empty value counts as unset, so "run" gives nullopt while "/run/user/1000/"
  // gives "/run/user/1000".
  auto value = env.Get(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return ExcludeTrailingDelimiter(*value);
}

// ForceDirectories may create the folder. access then checks the real user can create entries in
// it and enter it.
bool IsUsableTempFolder(const std::string& path) {
  return ForceDirectories(path) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

std::string ProgramOnSearchPath(const char* program) {
  if (!program || !*program) return {};
  // g_find_program_in_path returns a newly allocated string or null; GStringPtr frees it.
  GStringPtr found(g_find_program_in_path(program));
  return found ? std::string(found.get()) : std::string();
}

std::string ProgramOf(GAppInfo* info) {
  return info ? ProgramOnSearchPath(g_app_info_get_executable(info)) : std::string();
}

}  // namespace

// The order matters. mkdir comes first, and the folder is then opened with O_NOFOLLOW, so a
// symlink at path makes the open fail. fstat on that descriptor inspects the very object opened. A
// fresh folder only needs its mode restored. An existing one must refuse group and other write and
// give the owner rwx, so 0755 passes while 0775 or 0600 throws.
void EnsurePrivateFolder(const std::string& path, uid_t owner) {
  bool created = ::mkdir(path.c_str(), kPrivateMode) == 0;
  if (!created && errno != EEXIST) ThrowSystemError(errno, "Cannot create folder " + path);
  // O_NOFOLLOW: a symlink planted in a shared folder must not redirect us elsewhere.
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.Get() < 0) ThrowSystemError(errno, "Cannot open folder " + path);
  struct stat info {};
  if (::fstat(folder.Get(), &info) != 0) ThrowSystemError(errno, "Cannot inspect folder " + path);
  if (info.st_uid != owner) ThrowSystemError(EPERM, "Folder " + path + " belongs to another user");
  if (created) {
    // The umask may have taken bits away from the mode given to mkdir.
    if (::fchmod(folder.Get(), kPrivateMode) != 0) ThrowSystemError(errno, "Cannot protect folder " + path);
    return;
  }
  if (info.st_mode & (S_IWGRP | S_IWOTH))
    ThrowSystemError(EACCES, "Folder " + path + " is writable by other users");
  if ((info.st_mode & S_IRWXU) != S_IRWXU) ThrowSystemError(EACCES, "Folder " + path + " is not usable");
}

// mkdtemp overwrites the six X's in place and creates the folder with mode 0700. Writing through
// pattern.data() is allowed since C++17.
std::string MakeUniquePrivateFolder(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(pattern.data())) ThrowSystemError(errno, "Cannot create a folder in " + parent);
  return pattern;
}

std::string PrivateTempFolder() {
  uid_t uid = ::getuid();
  // For uid 1000 and no override this is /tmp/quorvel-1000.
  std::string path = PrivateTempBase() + "/" + kPrivateTempPrefix + std::to_string(uid);
  EnsurePrivateFolder(path, uid);
  return path;
}

void SetPrivateTempBaseForTesting(std::string base) {
  std::lock_guard lock(PrivateTempBaseMutex());
  PrivateTempBaseOverride() = std::move(base);
}

std::string TempFolder(const ProcessEnvironment& env) {
  if (auto tmpdir = env.Get("TMPDIR")) {
    // A TMPDIR of only blanks trims to "" and falls through to the private folder, as an unusable
    // one does.
    std::string candidate = ExcludeTrailingDelimiter(Trim(*tmpdir));
    if (!candidate.empty() && IsUsableTempFolder(candidate)) return candidate;
  }
  return PrivateTempFolder();
}

std::string ProgramFilesFolder() { return "/opt"; }
std::string WindowsFolder() { return "/etc"; }
std::string SystemFolder() { return "/usr/lib"; }
std::string SystemDrive() { return "/"; }

std::string HomeFolder(const ProcessEnvironment& env) {
  // An empty HOME counts as unset. When getpwuid_r fails or finds no account, the result is "".
  if (auto home = env.Get("HOME"); home && !home->empty()) return ExcludeTrailingDelimiter(*home);
  struct passwd account {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(kPasswdBufferSize);
  if (::getpwuid_r(::getuid(), &account, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return ExcludeTrailingDelimiter(found->pw_dir);
  return {};
}

std::string CommonAppDataFolder(const ProcessEnvironment& env) {
  if (auto dataHome = AbsoluteVariable(env, "XDG_DATA_HOME")) return *dataHome;
  std::string home = HomeFolder(env);
  return home.empty() ? std::string() : home + "/.local/share";
}

std::string ConfigFolder(const ProcessEnvironment& env) {
  if (auto configHome = AbsoluteVariable(env, "XDG_CONFIG_HOME")) return *configHome;
  std::string home = HomeFolder(env);
  return home.empty() ? std::string() : home + "/.config";
}

std::string PersonalFolder(const ProcessEnvironment& env) {
  // GLib reads its own environment here, so env does not affect the documents folder.
  const gchar* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (documents && *documents && DirectoryExists(documents)) return ExcludeTrailingDelimiter(documents);
  return HomeFolder(env);
}

std::string RuntimeFolder(const ProcessEnvironment& env) {
  if (auto runtimeDir = AbsoluteVariable(env, "XDG_RUNTIME_DIR")) {
    std::string path = *runtimeDir + "/" + kRuntimeSubfolder;
    // Any std::system_error from EnsurePrivateFolder means the private temporary folder is used
    // instead. Only PrivateTempFolder's own failure leaves this function.
    try {
      EnsurePrivateFolder(path, ::getuid());
      return path;
    } catch (const std::system_error&) {
      // Fall through to the private temporary folder.
    }
  }
  return PrivateTempFolder();
}

std::string DefaultBrowserProgram() {
  AppInfoPtr byScheme(g_app_info_get_default_for_uri_scheme(kBrowserUriScheme));
  // Tries the http scheme handler, then the text/html handler, then x-www-browser, and takes the
  // first that resolves to a program on the search path.
  if (std::string program = ProgramOf(byScheme.get()); !program.empty()) return program;
  AppInfoPtr byType(g_app_info_get_default_for_type(kBrowserContentType, FALSE));
  if (std::string program = ProgramOf(byType.get()); !program.empty()) return program;
  return ProgramOnSearchPath(kBrowserAlternative);
}

std::string MachineName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and one byte is held back, so the name ends in a NUL even when
  // gethostname truncates it.
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

}  // namespace quorvel::platform
