#pragma once
// The sections of the Java engines: [Java] (the Java installation), [HSQLDB] (the database server
// on Java) and the application servers [Tomcat], [JBoss] and [Railo].
#include <cstdint>
#include <string>
#include <string_view>

#include "config/uIniDataFolderKeys.h"
#include "config/uIniDocument.h"

namespace quorvel {

struct TJavaSection {
  static constexpr std::string_view kSectionName = "Java";
  std::string Home;  // empty: the system's default Java
  void Read(const TIniDocument& document);
};

struct THSQLDBSection {
  static constexpr std::string_view kSectionName = "HSQLDB";
  bool Start = false;
  std::string BaseDir;  // holds lib/hsqldb.jar; empty: the system's HSQLDB 1.8
  TDataFolderKeys Data;
  std::string JavaOpts;
  std::string StartupCustomParams;
  std::string ShutDownCustomParams;
  int32_t Port = 9001;
  bool FindFreePort = false;
  bool ShutDownOnExit = false;
  int32_t ShutDownTimeout = 5000;
  bool ShowShutDownTimeOutMessage = true;
  // How long the server may take to accept its first connection.
  int32_t StartTimeout = 60000;
  void Read(const TIniDocument& document);
};

struct TTomcatSection {
  static constexpr std::string_view kSectionName = "Tomcat";
  bool Start = false;
  bool ShutDownOnExit = true;
  std::string CatalinaHome;  // empty: the system's Tomcat
  std::string CatalinaBase;  // the project's instance (the template of the private base); empty: CatalinaHome
  std::string CatalinaOpts, CatalinaTmpDir, JavaOpts, JSSEHome, JPDATransport, JPDAAddress, JavaEndorsedDirs,
      DebugOpts, ClassPath;
  std::string StartCommand;
  std::string StopCommand;
  bool ShowLog = false;
  int32_t Port = 8082;
  bool FindFreePort = false;
  int32_t StartupTimeOut = 0;
  bool ShowStartupTimeOutMessage = false;
  int32_t ShutDownTimeout = 5000;
  bool ShowShutDownTimeOutMessage = false;
  bool RunLocally = false;
  bool ShowCopyProgressWindow = true;
  bool ClearOnShutDown = false;
  void Read(const TIniDocument& document);
};

struct TJBossSection {
  static constexpr std::string_view kSectionName = "JBoss";
  bool Start = false;
  bool ShutDownOnExit = true;
  std::string BaseDir;
  std::string JavaHome;
  std::string JavaOpts;
  std::string StartupCustomParams;
  std::string ShutDownCustomParams;
  int32_t Port = 8080;
  int32_t StartupTimeout = 30000;
  bool ShowStartupTimeOutMessage = true;
  int32_t ShutDownTimeout = 30000;
  bool ShowShutDownTimeOutMessage = true;
  bool ShowLog = false;
  // The installation's copy: DataDir is BaseDir, the target DestinationDir itself.
  TDataFolderKeys Data;
  void Read(const TIniDocument& document);
};

struct TRailoSection {
  static constexpr std::string_view kSectionName = "Railo";
  bool Start = false;
  bool ShutDownOnExit = true;
  std::string BaseDir;
  std::string JavaHome;
  std::string JavaOpts;
  std::string StartupCustomParams;
  std::string ShutDownCustomParams;
  std::string ConfigFile;
  int32_t Port = 8888;
  bool FindFreePort = true;
  int32_t StartupTimeout = 5000;
  bool ShowStartupTimeOutMessage = false;
  int32_t ShutDownTimeout = 5000;
  bool ShowShutDownTimeOutMessage = false;
  bool ShowLog = false;
  void Read(const TIniDocument& document);
};

}  // namespace quorvel
