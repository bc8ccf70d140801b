#pragma once
// Getting an engine its data folder before it starts: in place on the medium, or copied to the
// hard disk (a versioned folder, or one the user chooses), with the questions the project asks
// for; and clearing that copy again after the engine has ended.
//
// A copy this program makes carries a marker file. Old versions are deleted, and a copy is
// cleared at shutdown, only when they carry it: a folder someone else made under the same parent
// is never touched.
#include <string>

#include "config/uIniDataFolderKeys.h"

namespace quorvel {

class TQuorvelService;

// The marker file in the top folder of every copy this program made.
inline constexpr const char* kCopyMarkerName = ".quorvel-copy";

class TDataFolderPreparation {
 public:
  // messagePrefix: "mysql" (message keys); registryName: "MySQL" (the stored destination, the
  // log lines).
  TDataFolderPreparation(TQuorvelService& service, std::string messagePrefix, std::string registryName)
      : service_(service), prefix_(std::move(messagePrefix)), name_(std::move(registryName)) {}

  // Runs the sequence. False only when the user gave up choosing a destination: the service's
  // start must then fail.
  bool Prepare(const TDataFolderKeys& keys);

  // For engines that make their own data when none is there: a source folder that does not exist
  // (the project ships no data) gives an empty target, without an error.
  bool MissingSourceGivesEmptyTarget = false;
  // For an engine's own folder copied beside its data: the copy goes to DestinationDir itself,
  // not to a versioned folder under it, and nothing else under DestinationDir is touched.
  bool Versioned = true;
  // The service's name in log lines when it differs from the registry name ("Ms Access").
  std::string LogName;

  // True when the user answered No to the copy or overwrite question: nothing was copied.
  bool Declined = false;

  // Where the engine runs, without a trailing delimiter.
  std::string DataFolder;
  // True when the engine runs on a copy on the hard disk.
  bool Writable = false;
  // Set when the copy failed; DataFolderUsable tells whether an earlier copy is there to run on.
  std::string CopyError;
  bool DataFolderUsable() const;

  // After the engine has ended: deletes this run's copy when the project says so (asking first
  // when it says that too). False only when the user answered No.
  bool ClearAtShutdown(const TDataFolderKeys& keys);
  // True when ClearAtShutdown would clear (or ask about) a copy now.
  bool HasCopyToClear(const TDataFolderKeys& keys) const;
  const std::string& FolderToClear() const { return folderToClear_; }

 private:
  // False when the user gave up.
  bool ChooseDestination(const TDataFolderKeys& keys, std::string& target, bool& copyNeeded);
  void DeleteOldCopies(const std::string& parent, const std::string& keep);
  bool Ask(const std::string& captionKey, const std::string& textKey, const std::string& defaultButton) const;
  void ShowError(const std::string& text) const;
  std::string Message(const std::string& suffix) const;
  const std::string& ShownName() const { return LogName.empty() ? name_ : LogName; }

  TQuorvelService& service_;
  std::string prefix_;
  std::string name_;
  std::string folderToClear_;
};

// True when folder is the top of a copy this program made.
bool IsCopyMadeHere(const std::string& folder);

}  // namespace quorvel
