#pragma once
#include <functional>
#include <string>

namespace quorvel {

// Creates the folder with all missing parents; true when it exists afterwards. Folders under the
// shared application data folder stay the user's own: no permission is widened (the note goes
// to log when one is given).
bool ForceFolder(const std::string& path, const std::function<void(const std::string&)>& log = nullptr);

}  // namespace quorvel
