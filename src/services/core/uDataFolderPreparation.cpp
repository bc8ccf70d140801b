/*
 * Decides where an engine's data folder is and, when the project asks for a copy on the hard disk,
 * makes that copy. Prepare works in order: it expands the folders, deletes old versioned copies,
 * lets the user choose a destination and asks the project's questions. It then copies with a
 * progress window and records DataFolder and Writable. Each copy this program makes gets a marker
 * file at its top. Old copies are deleted, and a copy is cleared at shutdown, only where that
 * marker is found. folderToClear_ is the state Prepare leaves for ClearAtShutdown and
 * HasCopyToClear.
 */
#include "services/core/uDataFolderPreparation.h"

#include <filesystem>
#include <fstream>

#include "config/uLangMessages.h"
#include "platform/ChildProcess.h"
#include "platform/Dialogs.h"
#include "platform/FolderTree.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "services/core/uFolderCopy.h"
#include "services/core/uQuorvelService.h"
#include "services/core/uQuorvelUtily.h"
#include "services/core/uWaitForm.h"

namespace quorvel {
namespace {

std::string MarkerIn(const std::string& folder) {
  return platform::IncludeTrailingDelimiter(folder) + kCopyMarkerName;
}

}  // namespace

bool IsCopyMadeHere(const std::string& folder) { return platform::FileExists(MarkerIn(folder)); }

std::string TDataFolderPreparation::Message(const std::string& suffix) const {
  // Message keys are the prefix plus a suffix, for example "mysql" + "_waitform_caption". Without
  // a catalogue the key itself is shown.
  return service_.Messages ? service_.Messages->GetMessage(prefix_ + suffix) : prefix_ + suffix;
}

bool TDataFolderPreparation::Ask(const std::string& captionKey, const std::string& textKey,
                                 const std::string& defaultButton) const {
  int answer = LocalizedMessageDlg(Message(textKey), TMsgDlgType::Confirmation, {TMsgDlgBtn::Yes, TMsgDlgBtn::No},
                                   Message(captionKey), defaultButton, service_.Messages);
  // Anything but an explicit No counts as Yes, so a box closed some other way lets the step go
  // ahead.
  return answer != kModalResultNo;
}

void TDataFolderPreparation::ShowError(const std::string& text) const {
  if (service_.ShowWarnings) LocalizedMessageDlg(text, TMsgDlgType::Error, {TMsgDlgBtn::OK}, "", "Yes", service_.Messages);
}

bool TDataFolderPreparation::DataFolderUsable() const { return !DataFolder.empty() && platform::DirectoryExists(DataFolder); }

bool TDataFolderPreparation::Prepare(const TDataFolderKeys& keys) {
  const TQuorvelEnvVars& vars = service_.Owner.EnvVars;
  // 1. In place: nothing to copy.
  if (keys.RunLocally || !keys.CopyDataToHardDisk) {
    // The engine runs on the source itself, so Writable is false and folderToClear_ is left
    // unchanged.
    DataFolder = platform::ExcludeTrailingDelimiter(vars.ExpandPathNoDelimiter(keys.DataDir));
    Writable = false;
    return true;
  }
  const std::string source = vars.ExpandPathWithDelimiter(keys.DataDir);
  const std::string parent = vars.ExpandPathWithDelimiter(keys.DestinationDir);
  // 2. Say what is about to happen.
  service_.Log(1, Format("%s Copying %s files from %s to %s", {"0.0.0.0", ShownName(), source, parent}));
  // 3. The versioned destination.
  std::string target = parent.empty() || !Versioned ? parent : parent + std::to_string(keys.DatabaseVersion) + "/";
  // 4. Earlier versions go (only copies this program made).
  if (Versioned && keys.DeleteOldDatabases && !parent.empty() && platform::DirectoryExists(parent))
    DeleteOldCopies(parent, target);
  // 5-6. Where to: the versioned folder, or one the user chooses (kept for later starts).
  bool copyNeeded = true;
  // Returns false only when the user gives up choosing. It sets copyNeeded to false when a stored
  // folder already holds this version.
  if (keys.UseInteractiveInstall && !ChooseDestination(keys, target, copyNeeded)) return false;
  // 7-8. The project's questions.
  Declined = false;
  if (copyNeeded && keys.AskUserForCopy &&
      !Ask("_askuserforcopy_caption", "_askuserforcopy_text", keys.AskUserForCopyDefaultButton)) {
    copyNeeded = false;
    Declined = true;
  }
  // The overwrite question is asked only when the target already exists, since a fresh folder has
  // nothing to overwrite.
  if (copyNeeded && keys.Overwrite && platform::DirectoryExists(target) && keys.AskUserForOverwrite &&
      !Ask("_askuserforoverwrite_caption", "_askuserforoverwrite_text", keys.AskUserForOverwriteDefaultButton)) {
    copyNeeded = false;
    Declined = true;
  }
  // 9. The copy, with its progress shown.
  if (copyNeeded) {
    // Only a copy to the automatic destination is cleared at shutdown; a folder the user chose is
    // kept.
    if (!keys.UseInteractiveInstall) folderToClear_ = target;
    // Read before copying, so the marker goes only into a folder this run created, never into one
    // that already existed.
    const bool fresh = !platform::DirectoryExists(target);
    TWaitForm form([this](const std::string& line) { service_.Log(2, "0.0.0.0 " + line); });
    form.Caption = Message("_waitform_caption");
    form.SetText(Message("_waitform_text"));
    form.ShowFlag = keys.ShowCopyProgressWindow;
    try {
      // Thrown inside the try so that it is logged and shown like any other copy failure.
      if (target.empty()) throw ECopyFileDestinationDir("no DestinationDir is set");
      if (MissingSourceGivesEmptyTarget && !platform::DirectoryExists(source)) {
        service_.Log(1, Format("%s %s: no data in %s; %s starts empty", {"0.0.0.0", ShownName(), source, target}));
        if (int error = platform::MakeFolders(target); error != 0)
          throw ECopyFileDestinationDir(target + ": " + platform::ProcessErrorText(error));
      } else {
        TCopyReport report = CopyFolder(source, target, keys.Overwrite,
                                        [&form](int64_t position, int64_t max) { form.UpdateProgress(position, max); });
        for (const std::string& link : report.linksLeftOut)
          service_.Log(1, Format("%s %s: left out %s, a link that leads out of the data folder", {"0.0.0.0", ShownName(), link}));
      }
      // The marker is what later lets DeleteOldCopies and ClearAtShutdown remove this folder.
      if (fresh) std::ofstream(MarkerIn(target)) << "Copied here by Quorvel; it may delete this folder.\n";
    } catch (const std::exception& error) {
      CopyError = error.what();
      service_.Log(1, Format("%s Error copying %s files: %s", {"0.0.0.0", ShownName(), CopyError}));
      ShowError(Format(Message("_error_copying"), {source, target}));
    }
    form.Close();
  }
  // 10. The engine runs on the target.
  DataFolder = platform::ExcludeTrailingDelimiter(target);
  Writable = true;
  return true;
}

bool TDataFolderPreparation::ChooseDestination(const TDataFolderKeys& keys, std::string& target, bool& copyNeeded) {
  const std::string version = std::to_string(keys.DatabaseVersion) + "/";
  bool found = false;
  std::string stored;
  service_.GetDestinationDir(name_, found, stored);
  // A folder stored by an earlier start is reused, without copying, only when it already holds
  // this version's subfolder. Otherwise the user is asked again.
  if (found && platform::DirectoryExists(platform::IncludeTrailingDelimiter(stored) + version)) {
    target = platform::IncludeTrailingDelimiter(stored) + version;
    copyNeeded = false;
    return true;
  }
  const std::string needed = FormatSize(keys.SpaceNeeded);
  // Loops until a folder passes every check and is confirmed, or until the user answers No to
  // trying again.
  for (;;) {
    platform::FolderChoiceRequest request;
    request.caption = Message("_interactiveinstall_form_caption");
    request.title = Format(Message("_interactiveinstall_form_text"), {needed});
    std::optional<std::string> chosen = platform::CurrentDialogProvider()->ChooseFolder(request);
    if (!chosen) {
      // No default button: a box nobody can answer (no display) gives up instead of asking forever.
      int answer = LocalizedMessageDlg(Message("_interactiveinstall_select_folder"), TMsgDlgType::Error,
                                       {TMsgDlgBtn::Yes, TMsgDlgBtn::No}, "", "", service_.Messages);
      if (answer == kModalResultNo) return false;
      continue;
    }
    if (!platform::DirectoryExists(*chosen)) {
      ShowError(Message("_interactiveinstall_existing_folder"));
      continue;
    }
    int64_t free = DiskFreeOnDrive(*chosen);
    if (free < keys.SpaceNeeded) {
      ShowError(Format(Message("_interactiveinstall_space_needed"), {FormatSize(free), needed}));
      continue;
    }
    std::string folder = platform::IncludeTrailingDelimiter(*chosen);
    int answer = LocalizedMessageDlg(Format(Message("_interactiveinstall_confirm_folder"), {folder}),
                                     TMsgDlgType::Confirmation, {TMsgDlgBtn::Yes, TMsgDlgBtn::No}, "", "Yes",
                                     service_.Messages);
    if (answer != kModalResultYes) continue;
    // The parent is stored without the version subfolder. A later start reuses it only while that
    // start's version folder exists there.
    service_.SetDestinationDir(name_, folder);
    target = folder + version;
    return true;
  }
}

void TDataFolderPreparation::DeleteOldCopies(const std::string& parent, const std::string& keep) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    std::string path = entry.path().string();
    // Skips the folder being kept, plain files and symbolic links, so a link under parent never
    // leads the deletion somewhere else.
    if (platform::IncludeTrailingDelimiter(path) == keep || !entry.is_directory(error) || entry.is_symlink(error)) continue;
    if (!IsCopyMadeHere(path)) {
      service_.Log(1, Format("%s %s: kept %s, a folder this program did not copy", {"0.0.0.0", ShownName(), path}));
      continue;
    }
    ClearFolder(path);
  }
}

bool TDataFolderPreparation::HasCopyToClear(const TDataFolderKeys& keys) const {
  return !folderToClear_.empty() && platform::DirectoryExists(folderToClear_) && keys.ClearOnShutDown &&
         IsCopyMadeHere(folderToClear_);
}

bool TDataFolderPreparation::ClearAtShutdown(const TDataFolderKeys& keys) {
  // Having nothing to clear counts as success; false is reserved for the user's No.
  if (folderToClear_.empty() || !platform::DirectoryExists(folderToClear_) || !keys.ClearOnShutDown) return true;
  if (!IsCopyMadeHere(folderToClear_)) {
    service_.Log(1, Format("%s %s: kept %s, a folder this program did not copy", {"0.0.0.0", ShownName(), folderToClear_}));
    return true;
  }
  if (keys.AskUserForClearOnShutDown &&
      !Ask("_askuserforclearonshutdown_caption", "_askuserforclearonshutdown_text",
           keys.AskUserForClearOnShutDownDefaultButton))
    return false;
  // A refusal is logged, not returned, so a folder that could not be removed still lets shutdown
  // go on.
  platform::RemoveRefusal refusal = ClearFolder(folderToClear_);
  if (refusal != platform::RemoveRefusal::None)
    service_.Log(1, Format("%s %s: did not clear %s: %s",
                           {"0.0.0.0", ShownName(), folderToClear_, platform::DescribeRemoveRefusal(refusal)}));
  return true;
}

}  // namespace quorvel
