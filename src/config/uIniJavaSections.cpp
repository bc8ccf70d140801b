/*
 * Reads the Java engine sections into their structs. Every key passes the field's current value as
 * its fallback, so the structs' initial values act as defaults. ReadShutDownQuestion handles the
 * renamed shutdown-message key for [HSQLDB], [Tomcat], [JBoss] and [Railo]. Each Read stands
 * alone; order matters only inside TJBossSection::Read, where a value is set before Data.Read.
 */
#include "config/uIniJavaSections.h"

#include "config/uIniValues.h"

namespace quorvel {
namespace {

// ShowShutDownTimeOutMessage takes its default from the older ShowTimeOutMessage.
bool ReadShutDownQuestion(const TIniDocument& document, std::string_view s, bool defaultValue) {
  // The older key is read first with the caller's default; its result is the fallback for the
  // newer key. With only ShowTimeOutMessage present its value is returned, and with both present
  // ShowShutDownTimeOutMessage decides.
  bool olderName = ReadIniBool(document, s, "ShowTimeOutMessage", defaultValue);
  return ReadIniBool(document, s, "ShowShutDownTimeOutMessage", olderName);
}

}  // namespace

// Home has an empty initial value, which the header gives as the system's default Java.
void TJavaSection::Read(const TIniDocument& document) { Home = ReadIniString(document, kSectionName, "Home", Home); }

void THSQLDBSection::Read(const TIniDocument& document) {
  const std::string_view s = kSectionName;
  Start = ReadIniBool(document, s, "Start", Start);
  BaseDir = ReadIniString(document, s, "BaseDir", BaseDir);
  // The data-folder keys are read from the same [HSQLDB] section, beside BaseDir and the server
  // keys.
  Data.Read(document, s);
  JavaOpts = ReadIniString(document, s, "JavaOpts", JavaOpts);
  StartupCustomParams = ReadIniString(document, s, "StartupCustomParams", StartupCustomParams);
  ShutDownCustomParams = ReadIniString(document, s, "ShutDownCustomParams", ShutDownCustomParams);
  Port = ReadIniInteger(document, s, "Port", Port);
  FindFreePort = ReadIniBool(document, s, "FindFreePort", FindFreePort);
  ShutDownOnExit = ReadIniBool(document, s, "ShutDownOnExit", ShutDownOnExit);
  ShutDownTimeout = ReadIniInteger(document, s, "ShutDownTimeout", ShutDownTimeout);
  // Goes through the shared helper so the older ShowTimeOutMessage spelling still works here.
  ShowShutDownTimeOutMessage = ReadShutDownQuestion(document, s, ShowShutDownTimeOutMessage);
  StartTimeout = ReadIniInteger(document, s, "StartTimeout", StartTimeout);
}

void TTomcatSection::Read(const TIniDocument& document) {
  const std::string_view s = kSectionName;
  Start = ReadIniBool(document, s, "Start", Start);
  ShutDownOnExit = ReadIniBool(document, s, "ShutDownOnExit", ShutDownOnExit);
  // Table of the thirteen plain string keys and the fields they fill. The initializer list needs
  // every entry to deduce the same pair type, so only std::string fields can be added here; other
  // types get their own line below.
  for (auto [key, field] : {std::pair{"CatalinaHome", &CatalinaHome}, std::pair{"CatalinaBase", &CatalinaBase},
                            std::pair{"CatalinaOpts", &CatalinaOpts}, std::pair{"CatalinaTmpDir", &CatalinaTmpDir},
                            std::pair{"JavaOpts", &JavaOpts}, std::pair{"JSSEHome", &JSSEHome},
                            std::pair{"JPDATransport", &JPDATransport}, std::pair{"JPDAAddress", &JPDAAddress},
                            std::pair{"JavaEndorsedDirs", &JavaEndorsedDirs}, std::pair{"DebugOpts", &DebugOpts},
                            std::pair{"ClassPath", &ClassPath}, std::pair{"StartCommand", &StartCommand},
                            std::pair{"StopCommand", &StopCommand}})
    *field = ReadIniString(document, s, key, *field);
  ShowLog = ReadIniBool(document, s, "ShowLog", ShowLog);
  Port = ReadIniInteger(document, s, "Port", Port);
  FindFreePort = ReadIniBool(document, s, "FindFreePort", FindFreePort);
  // The key is spelled StartupTimeOut here, while [JBoss] and [Railo] read StartupTimeout.
  StartupTimeOut = ReadIniInteger(document, s, "StartupTimeOut", StartupTimeOut);
  ShowStartupTimeOutMessage = ReadIniBool(document, s, "ShowStartupTimeOutMessage", ShowStartupTimeOutMessage);
  ShutDownTimeout = ReadIniInteger(document, s, "ShutDownTimeout", ShutDownTimeout);
  // Same renamed-key handling as [HSQLDB], with Tomcat's own default.
  ShowShutDownTimeOutMessage = ReadShutDownQuestion(document, s, ShowShutDownTimeOutMessage);
  RunLocally = ReadIniBool(document, s, "RunLocally", RunLocally);
  ShowCopyProgressWindow = ReadIniBool(document, s, "ShowCopyProgressWindow", ShowCopyProgressWindow);
  ClearOnShutDown = ReadIniBool(document, s, "ClearOnShutDown", ClearOnShutDown);
}

// Reads [JBoss]; unlike [Tomcat] and [Railo] there is no FindFreePort key, and the installation
// folder is copied through Data.
void TJBossSection::Read(const TIniDocument& document) {
  const std::string_view s = kSectionName;
  Start = ReadIniBool(document, s, "Start", Start);
  ShutDownOnExit = ReadIniBool(document, s, "ShutDownOnExit", ShutDownOnExit);
  BaseDir = ReadIniString(document, s, "BaseDir", BaseDir);
  JavaHome = ReadIniString(document, s, "JavaHome", JavaHome);
  JavaOpts = ReadIniString(document, s, "JavaOpts", JavaOpts);
  StartupCustomParams = ReadIniString(document, s, "StartupCustomParams", StartupCustomParams);
  ShutDownCustomParams = ReadIniString(document, s, "ShutDownCustomParams", ShutDownCustomParams);
  Port = ReadIniInteger(document, s, "Port", Port);
  StartupTimeout = ReadIniInteger(document, s, "StartupTimeout", StartupTimeout);
  ShowStartupTimeOutMessage = ReadIniBool(document, s, "ShowStartupTimeOutMessage", ShowStartupTimeOutMessage);
  ShutDownTimeout = ReadIniInteger(document, s, "ShutDownTimeout", ShutDownTimeout);
  ShowShutDownTimeOutMessage = ReadShutDownQuestion(document, s, ShowShutDownTimeOutMessage);
  ShowLog = ReadIniBool(document, s, "ShowLog", ShowLog);
  Data.DeleteOldDatabases = false;  // the target is DestinationDir itself: nothing beside it is touched
  // Runs after the assignment above, so Data.Read starts from false instead of the TDataFolderKeys
  // initial value.
  Data.Read(document, s);
}

// Reads [Railo]: the same keys as [JBoss] plus ConfigFile and FindFreePort, and no data folder.
void TRailoSection::Read(const TIniDocument& document) {
  const std::string_view s = kSectionName;
  Start = ReadIniBool(document, s, "Start", Start);
  ShutDownOnExit = ReadIniBool(document, s, "ShutDownOnExit", ShutDownOnExit);
  BaseDir = ReadIniString(document, s, "BaseDir", BaseDir);
  JavaHome = ReadIniString(document, s, "JavaHome", JavaHome);
  JavaOpts = ReadIniString(document, s, "JavaOpts", JavaOpts);
  StartupCustomParams = ReadIniString(document, s, "StartupCustomParams", StartupCustomParams);
  ShutDownCustomParams = ReadIniString(document, s, "ShutDownCustomParams", ShutDownCustomParams);
  ConfigFile = ReadIniString(document, s, "ConfigFile", ConfigFile);
  Port = ReadIniInteger(document, s, "Port", Port);
  FindFreePort = ReadIniBool(document, s, "FindFreePort", FindFreePort);
  StartupTimeout = ReadIniInteger(document, s, "StartupTimeout", StartupTimeout);
  ShowStartupTimeOutMessage = ReadIniBool(document, s, "ShowStartupTimeOutMessage", ShowStartupTimeOutMessage);
  ShutDownTimeout = ReadIniInteger(document, s, "ShutDownTimeout", ShutDownTimeout);
  // Shutdown-message key read through the shared helper, falling back to false by default.
  ShowShutDownTimeOutMessage = ReadShutDownQuestion(document, s, ShowShutDownTimeOutMessage);
  ShowLog = ReadIniBool(document, s, "ShowLog", ShowLog);
}

}  // namespace quorvel
