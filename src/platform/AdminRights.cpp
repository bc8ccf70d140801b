/*
 * Answers rights and account questions from the user and group databases through the reentrant
 * lookups with a fixed 16 KiB buffer. A lookup that fails, including one whose entry needs a
 * bigger buffer, counts as no.
 */
#include "platform/AdminRights.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "platform/ProgramRun.h"
#include "platform/RunAs.h"

namespace quorvel::platform {
namespace {

// sudo -n answers at once; one that hangs (a broken name service) counts as "no".
constexpr std::chrono::milliseconds kSudoProbeTimeout{10000};

}  // namespace

bool InGroup(const std::string& group) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  gid_t wanted = found->gr_gid;
  if (::getegid() == wanted) return true;
  // The count comes first, then the fill. If the second call returns -1, the loop does not run and
  // the result is false.
  int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  count = ::getgroups(count, groups.data());
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == wanted) return true;
  }
  return false;
}

bool SudoWorksWithoutPrompt() {
  std::string sudo = FindSystemProgram("sudo");
  std::string truePath = FindSystemProgram("true");
  if (sudo.empty() || truePath.empty()) return false;
  ChildProcessOptions options;
  options.program = sudo;
  // -n: fail instead of asking; stdin is /dev/null, so nothing could be typed anyway.
  options.arguments = {"-n", "--", truePath};
  options.input = StreamMode::Null;
  ProgramRunResult result = RunProgram(options, kSudoProbeTimeout);
  // Only a normal exit with code 0 counts. A start failure, a run with no status or an end by
  // signal gives false.
  return result.startError == 0 && result.status && result.status->exited && result.status->code == 0;
}

bool HasAdminRights() {
  if (::geteuid() == 0) return true;
  // Root returns before any lookup. The group test runs first, so sudo is started only for
  // members.
  return InGroup(kAdminGroup) && SudoWorksWithoutPrompt();
}

bool AccountExists(const std::string& user) {
  if (user.empty()) return false;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  return ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found;
}

std::string CurrentUserName() {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // The lookup uses the effective uid, not the login name.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  return found->pw_name;
}

}  // namespace quorvel::platform
