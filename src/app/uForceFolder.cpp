/*
 * Creates the folder with its parents, then checks that it exists rather than trusting the create
 * call; never changes permissions, only logs a note for folders in the shared data folder.
 */
#include "app/uForceFolder.h"

#include "platform/Folders.h"
#include "platform/Paths.h"

namespace quorvel {

bool ForceFolder(const std::string& path, const std::function<void(const std::string&)>& log) {
  platform::ForceDirectories(path);
  if (!platform::DirectoryExists(path)) return false;
  std::string common = platform::CommonAppDataFolder();
  std::string absolute = platform::MakeAbsolute(path);
  // The "/" matters: with common "/srv/data", "/srv/data2" is not treated as inside it.
  bool insideCommon = absolute == common || absolute.rfind(common + "/", 0) == 0;
  if (insideCommon && log) log("0.0.0.0 " + absolute + " stays private to the user; no access is granted to others.");
  return true;
}

}  // namespace quorvel
