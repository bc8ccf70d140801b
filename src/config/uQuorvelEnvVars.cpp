/*
 * Expands "##name##" variables in configuration text using a variable table that Bind fills. Bind
 * first copies the process environment in under "ENV_" names, then sets the built-in folder,
 * project and document-root variables; these read Ini, so SetIni must come before Bind. Expand
 * walks every table entry and replaces that variable's markers in turn. ExpandProgramPath needs no
 * table and substitutes only the program path, which is why DocumentRootValue can use it while the
 * table is still being built. The project identifier is process-wide state guarded by its own
 * mutex.
 */
#include "config/uQuorvelEnvVars.h"

#include <mutex>
#include <utility>
#include <vector>

#include "config/uQuorvelHTTPIni.h"
#include "platform/Folders.h"
#include "platform/Paths.h"
#include "platform/Strings.h"

namespace quorvel {
namespace {

constexpr std::string_view kEnvPrefix = "ENV_";
constexpr std::string_view kMarker = "##";
constexpr std::string_view kDefaultProjectName = "quorvel";
constexpr std::string_view kLegacyProjectFolderName = "Quorvel";
constexpr std::string_view kProjectFolderName = "quorvel";
constexpr std::string_view kDefaultDocumentFolder = "www";
constexpr std::string_view kUnknownMachineName = "127.0.0.1";

// Function-local statics are created on first use, and C++ makes that first creation thread-safe.
std::mutex& ProjectIdentifierMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& ProjectIdentifierValue() {
  static std::string identifier;
  return identifier;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  return std::string(folder) + "/" + std::string(name);
}

std::string LongFolder(std::string_view path) { return platform::LongPath(path); }

// [Main] DocumentRoot with only the program path substituted, made absolute against the program's
// folder (the current directory the orchestrator sets), without final delimiter.
std::string DocumentRootValue(const THTTPIni* ini) {
  // With no ini, the root is "www" under the program folder. Otherwise DocumentRoot is used with
  // only the program-path markers replaced, and a relative result is resolved against the program
  // folder.
  std::string programFolder = LongFolder(platform::ProgramFolder());
  if (!ini) return JoinPath(programFolder, kDefaultDocumentFolder);
  std::string configured = platform::ToNativePath(ExpandProgramPath(ini->Main.DocumentRoot));
  return platform::ExcludeTrailingDelimiter(platform::MakeAbsoluteTo(configured, programFolder));
}

// Replaces every ##name## (name in any letter case) left to right, never rescanning a value it
// has put in. Same result as replacing the whole marker text, but only the few "##" positions of
// the text are looked at, which matters because every expansion walks the whole table.
void ReplaceVariable(std::string& text, std::string_view name, std::string_view value) {
  // Text with no "##" at all returns at once, untouched.
  size_t marker = text.find(kMarker);
  if (marker == std::string::npos) return;
  std::string result;
  size_t copied = 0;
  while (marker != std::string::npos) {
    size_t nameStart = marker + kMarker.size();
    size_t nameEnd = nameStart + name.size();
    // A match needs the name, compared with SameText, followed by a closing "##", and all of it
    // within the text.
    bool matches = nameEnd + kMarker.size() <= text.size() &&
                   SameText(std::string_view(text).substr(nameStart, name.size()), name) &&
                   text.compare(nameEnd, kMarker.size(), kMarker) == 0;
    if (!matches) {
      // The search moves on by one byte, not past the "##". That way, in "###x##" for name x, the
      // second and third '#' still form the opening marker, and the result is "#" plus the value.
      marker = text.find(kMarker, marker + 1);
      continue;
    }
    // The search resumes after the closing marker in the original text, so markers inside an
    // inserted value are never matched in this call. Example: "a##x##b" with value "1" gives
    // "a1b".
    result.append(text, copied, marker - copied).append(value);
    copied = nameEnd + kMarker.size();
    marker = text.find(kMarker, copied);
  }
  // copied stays 0 only when nothing matched, because any match moves it past the closing marker.
  if (copied == 0) return;
  result.append(text, copied, std::string::npos);
  text = std::move(result);
}

}  // namespace

TQuorvelEnvVars::TQuorvelEnvVars(const platform::ProcessEnvironment& environment) : Environment(&environment) {}

void TQuorvelEnvVars::SetIni(const THTTPIni* ini) { Ini = ini; }

// A null list is ignored and leaves any earlier binding in place. Built-ins are computed now from
// Ini, so a later SetIni changes nothing until Bind runs again.
void TQuorvelEnvVars::Bind(TVariableList* list) {
  if (!list) return;
  Variables = list;
  ImportEnvironment();
  SetBuiltIns();
}

void TQuorvelEnvVars::ImportEnvironment() {
  // Example: an environment entry " path " = " /bin " becomes ENV_PATH = "/bin".
  for (const auto& [name, value] : Environment->Entries()) {
    std::string trimmedName = Trim(name);
    if (trimmedName.empty()) continue;
    // A value of blanks only sets "", which removes the entry: a variable is never empty.
    Variables->Set(std::string(kEnvPrefix) + ToUpperAscii(trimmedName), Trim(value));
  }
}

void TQuorvelEnvVars::SetBuiltIns() {
  // Read once under its lock, so every variable derived from it uses the same identifier.
  const std::string projectId = ProjectIdentifier();
  const std::string projectName = Ini ? Ini->Main.ProjectName : std::string(kDefaultProjectName);

  const std::string temp = LongFolder(platform::TempFolder(*Environment));
  const std::string programFiles = LongFolder(platform::ProgramFilesFolder());
  const std::string windows = LongFolder(platform::WindowsFolder());
  const std::string system = LongFolder(platform::SystemFolder());
  const std::string browser = LongFolder(platform::DefaultBrowserProgram());
  const std::string programPath = LongFolder(platform::ProgramFolder());
  const std::string commonAppData = LongFolder(platform::CommonAppDataFolder(*Environment));
  const std::string personal = LongFolder(platform::PersonalFolder(*Environment));
  // Not in long form: the folder is usually created later by whoever needs it. Without a
  // personal folder it stays undefined rather than pointing at the root of the file system.
  const std::string personalProject = personal.empty() ? std::string() : JoinPath(JoinPath(personal, projectName), projectId);
  const std::string programsProject = LongFolder(JoinPath(JoinPath(programFiles, projectName), projectId));
  const std::string systemDrive = platform::SystemDrive();
  const std::string documentRoot = DocumentRootValue(Ini);

  const std::vector<std::pair<std::string_view, std::string>> builtIns = {
      {"TEMP", temp},
      {"FIREBIRD_TMP", temp},
      {"PROGRAMFILES", programFiles},
      {"WINDOWS", windows},
      {"SYSTEM", system},
      {"IEXPLORER", browser},
      {"QUORVELPROJECTFOLDER", LongFolder(JoinPath(JoinPath(programFiles, kLegacyProjectFolderName), projectId))},
      {"QUORVELPATH", programPath},
      {"QUORVEL_PROJECTFOLDER", LongFolder(JoinPath(JoinPath(programFiles, kProjectFolderName), projectId))},
      {"QUORVEL_COMMON_APPDATA", commonAppData},
      {"PRODUCT_COMMON_APPDATA", commonAppData},
      {"QUORVEL_PERSONAL", personal},
      {"PRODUCT_PERSONAL", personal},
      {"QUORVEL_PERSONAL_PROJECTFOLDER", personalProject},
      {"QUORVEL_PROGRAMS_PROJECTFOLDER", programsProject},
      {"PRODUCT_PERSONAL_PROJECTFOLDER", personalProject},
      {"PRODUCT_PROGRAMS_PROJECTFOLDER", programsProject},
      {"QUORVEL_PROJECTID", projectId},
      {"QUORVEL_TEMP", temp},
      {"QUORVEL_PROGRAMFILES", programFiles},
      {"QUORVEL_WINDOWS", windows},
      {"QUORVEL_SYSTEM", system},
      {"QUORVEL_PATH", programPath},
      {"QUORVEL_SYSTEMDRIVE", systemDrive},
      {"PRODUCT_PROJECTID", projectId},
      {"PRODUCT_TEMP", temp},
      {"PRODUCT_PROGRAMFILES", programFiles},
      {"PRODUCT_WINDOWS", windows},
      {"PRODUCT_SYSTEM", system},
      {"PRODUCT_PATH", programPath},
      {"PRODUCT_SYSTEMDRIVE", systemDrive},
      {"QUORVEL_DOCUMENTROOT", documentRoot},
      {"PRODUCT_DOCUMENTROOT", documentRoot},
      {"DOCUMENT_ROOT", documentRoot},
      {"MACHINENAME", MachineNameValue(platform::MachineName())},
  };
  // Set in vector order, overwriting any earlier entry of the same name in the list.
  for (const auto& [name, value] : builtIns) Variables->Set(name, value);
}

std::string TQuorvelEnvVars::Expand(std::string_view text) const {
  std::string result(text);
  if (!Variables) return result;
  // One pass per table entry, in ForEach order, each over the whole text. A value inserted by one
  // entry can still be expanded by an entry visited later. An empty name is skipped because it
  // would match every "####".
  Variables->ForEach([&result](const std::string& name, const std::string& value) {
    if (!name.empty()) ReplaceVariable(result, name, value);
  });
  return result;
}

std::string TQuorvelEnvVars::ExpandPathNoDelimiter(std::string_view text) const {
  // Empty input stays empty rather than becoming a lone delimiter.
  if (text.empty()) return {};
  return platform::ExcludeTrailingDelimiter(platform::ToNativePath(Expand(text)));
}

std::string TQuorvelEnvVars::ExpandPathWithDelimiter(std::string_view text) const {
  if (text.empty()) return {};
  return platform::IncludeTrailingDelimiter(platform::ToNativePath(Expand(text)));
}

// Only "##QUORVEL_PATH##" and "##PRODUCT_PATH##" are replaced, in any letter case; other markers
// are left for Expand.
std::string ExpandProgramPath(std::string_view text) {
  std::string programPath = platform::LongPath(platform::ProgramFolder());
  std::string result = ReplaceAllNoCase(text, "##QUORVEL_PATH##", programPath);
  return ReplaceAllNoCase(result, "##PRODUCT_PATH##", programPath);
}

void SetProjectIdentifier(std::string identifier) {
  std::lock_guard lock(ProjectIdentifierMutex());
  ProjectIdentifierValue() = std::move(identifier);
}

std::string ProjectIdentifier() {
  std::lock_guard lock(ProjectIdentifierMutex());
  return ProjectIdentifierValue();
}

std::string MachineNameValue(std::string_view computerName) {
  std::string name = ToLowerAscii(Trim(computerName));
  return name.empty() ? std::string(kUnknownMachineName) : name;
}

}  // namespace quorvel
