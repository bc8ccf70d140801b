#pragma once
// The well-known folders and machine facts the variable table publishes. Values that depend on
// the user come from the program's environment table (tests may pass their own); folders carry
// no final "/".
#include <sys/types.h>

#include <string>

#include "platform/ProcessEnvironment.h"

namespace quorvel::platform {

// $TMPDIR when it is set, is (or can be made) a folder and is writable; otherwise the private
// folder /tmp/quorvel-<uid>. Throws std::system_error with the system's error text when neither
// can be used.
std::string TempFolder(const ProcessEnvironment& env = ProcessEnvironment::Instance());
// /tmp/quorvel-<uid>, created on first use (see EnsurePrivateFolder).
std::string PrivateTempFolder();
// Lets tests put the private folder under another parent than /tmp; "" restores /tmp.
void SetPrivateTempBaseForTesting(std::string base);
// Creates path (its parent must exist) with mode 0700, or accepts an existing one only when it
// is a real folder (not a symlink) owned by owner, with full owner access and writable by nobody
// else. Throws std::system_error otherwise, so a folder planted by another user is never used.
void EnsurePrivateFolder(const std::string& path, uid_t owner);
// Makes a new folder parent/<prefix>XXXXXX (mode 0700) under a name no other run uses and
// returns its path. Throws std::system_error when it cannot be made.
std::string MakeUniquePrivateFolder(const std::string& parent, const std::string& prefix);

// Fixed stand-ins for the system folders of the original platform.
std::string ProgramFilesFolder();  // /opt
std::string WindowsFolder();       // /etc
std::string SystemFolder();        // /usr/lib
std::string SystemDrive();         // /

// $HOME, else the home folder of the user's account.
std::string HomeFolder(const ProcessEnvironment& env = ProcessEnvironment::Instance());
// $XDG_DATA_HOME (absolute values only, as the XDG rules say), else ~/.local/share.
std::string CommonAppDataFolder(const ProcessEnvironment& env = ProcessEnvironment::Instance());
// $XDG_CONFIG_HOME (absolute values only), else ~/.config.
std::string ConfigFolder(const ProcessEnvironment& env = ProcessEnvironment::Instance());
// The XDG documents folder when it is configured and exists, else the home folder. The documents
// folder is looked up by GLib, which reads the process's own start-up environment.
std::string PersonalFolder(const ProcessEnvironment& env = ProcessEnvironment::Instance());
// $XDG_RUNTIME_DIR/quorvel as a private folder, else the private temporary folder. Throws
// std::system_error when neither can be used.
std::string RuntimeFolder(const ProcessEnvironment& env = ProcessEnvironment::Instance());

// Full path of the default web browser's program: the handler of x-scheme-handler/http, then of
// text/html, then x-www-browser on the search path; "" when there is none.
std::string DefaultBrowserProgram();

// The host name as the system reports it (no trimming or case change).
std::string MachineName();

}  // namespace quorvel::platform
