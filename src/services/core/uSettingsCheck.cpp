/*
 * Checks the files, folders, programs and ports that a service's settings name, without starting
 * anything. Each problem is recorded as a finding with its section, key and text. Each Needs call
 * adds at most one finding. NeedsPort also remembers the ports it is given, so a later call with
 * the same port is reported against the earlier one.
 */
#include "services/core/uSettingsCheck.h"

#include "platform/CommandLine.h"
#include "platform/Paths.h"
#include "services/core/uFreePort.h"

namespace quorvel {

void TSettingsCheck::NeedsFile(std::string_view section, std::string_view key, const std::string& path) {
  if (path.empty())
    Problem(section, key, "names no file");
  else if (platform::DirectoryExists(path))
    Problem(section, key, path + " is a folder, not a file");
  else if (!platform::FileExists(path))
    Problem(section, key, path + " does not exist");
}

void TSettingsCheck::NeedsFolder(std::string_view section, std::string_view key, const std::string& path) {
  if (path.empty())
    Problem(section, key, "names no folder");
  else if (!platform::DirectoryExists(path))
    Problem(section, key, "folder " + path + " does not exist");
}

void TSettingsCheck::NeedsProgram(std::string_view section, std::string_view key, const std::string& program,
                                  std::string_view installHint) {
  if (program.empty()) {
    Problem(section, key, "names no program");
    return;
  }
  const std::string found = platform::SearchProgramInPath(program);
  if (!found.empty() && platform::IsRunnableProgram(found)) return;
  // The text names the likeliest cause. A bare name is reported as missing from PATH. Otherwise an
  // existing file, whether the one found or the path as given, is reported as not runnable, and
  // anything else as not installed.
  std::string text = program.find('/') == std::string::npos ? "program " + program + " is not in PATH"
                     : platform::FileExists(found.empty() ? program : found) ? program + " cannot be run by this user"
                                                                               : program + " is not installed";
  if (!installHint.empty()) text += " (" + std::string(installHint) + ")";
  Problem(section, key, std::move(text));
}

void TSettingsCheck::NeedsPort(std::string_view section, std::string_view key, const std::string& address, int port) {
  // A clashing port is reported and not added again, so a third use of the same port is also
  // reported against the first one.
  for (const TFixedPort& other : ports_)
    if (other.port == port) {
      Problem(section, key,
              "port " + std::to_string(port) + " is also fixed for [" + other.section + "] " + other.key +
                  "; one of them cannot listen");
      return;
    }
  // The port is remembered before the range check, so an out-of-range port given twice is reported
  // as a clash the second time.
  ports_.push_back(TFixedPort{std::string(section), std::string(key), port});
  if (port <= 0 || port > kHighestPort) {
    Problem(section, key, "port " + std::to_string(port) + " is not a TCP port");
    return;
  }
  // An empty address is checked on the loopback address 127.0.0.1.
  if (IsPortInUse(address.empty() ? "127.0.0.1" : address, port))
    Problem(section, key, "port " + std::to_string(port) + " is taken on " + (address.empty() ? "127.0.0.1" : address) +
                              " and no free-port search is configured");
}

void TSettingsCheck::Problem(std::string_view section, std::string_view key, std::string text) {
  findings_.push_back(TSettingsFinding{std::string(section), std::string(key), std::move(text)});
}

}  // namespace quorvel
