#pragma once
// Whether this process may act as the machine's administrator: it runs as root, or its user is in
// the sudo group and sudo lets it act without asking anything.
#include <string>

namespace quorvel::platform {

inline constexpr const char* kAdminGroup = "sudo";

// Whether the process's groups (effective and supplementary) include the named group.
bool InGroup(const std::string& group);

// "sudo -n true", run without a terminal: true when it succeeds, so no password is needed now.
bool SudoWorksWithoutPrompt();

// Effective uid 0, or a member of kAdminGroup for whom SudoWorksWithoutPrompt.
bool HasAdminRights();

// Whether the system knows an account of that name.
bool AccountExists(const std::string& user);

// The account this process runs as ("" when it has no name).
std::string CurrentUserName();

}  // namespace quorvel::platform
