#pragma once
// The whole configuration of a project, read once from http.ini at start-up and shared read-only
// by every thread afterwards. Each section is one struct holding its own defaults; a section not
// modelled yet can still be read from Document.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/uIniAutoUpdateSection.h"
#include "config/uIniBrowserSection.h"
#include "config/uIniCoBrandSection.h"
#include "config/uIniCronSection.h"
#include "config/uIniDocument.h"
#include "config/uIniExceptionLogSection.h"
#include "config/uIniJavaSections.h"
#include "config/uIniMainSection.h"
#include "config/uIniMySQLSection.h"
#include "config/uIniSMTPSection.h"
#include "config/uIniFileDatabaseSection.h"
#include "config/uIniFirebirdSection.h"
#include "config/uIniMainSection.h"
#include "config/uIniMySQLSection.h"
#include "config/uIniPostgreSQLSection.h"
#include "config/uIniShutdownSection.h"
#include "config/uIniSplashScreenSection.h"
#include "config/uIniValues.h"
#include "config/uIniWarningsSection.h"
#include "config/uIniWebServerSection.h"
#include "config/uIniWindowsRequirementsSection.h"

namespace quorvel {

class THTTPIni {
 public:
  std::string FileName;
  TIniDocument Document;

  TMainSection Main;
  TShutdownSection Shutdown;
  TWarningsSection Warnings;
  TCoBrandSection CoBrand;
  TExceptionLogSection ExceptionLog;
  TWindowsRequirementsSection WindowsRequirements;
  TWebServerSection WebServer;
  TBrowserSection Browser;
  TSplashScreenSection SplashScreen;
  TMySQLSection MySQL;
  TJavaSection Java;
  THSQLDBSection HSQLDB;
  TTomcatSection Tomcat;
  TJBossSection JBoss;
  TRailoSection Railo;
  TSMTPSection SMTP;
  TCronSection Cron;
  TAutoUpdateSection AutoUpdate;
  TPostgreSQLSection PostgreSQL;
  TFirebirdSection Firebird;
  TFileDatabaseSection SQLite{"SQLite", true};
  TFileDatabaseSection MsAccess{"MsAccess", false};
  TFileDatabaseSection MSQLCE{"MSQLCE", false};
  // [EnvVars] in file order; a line without a variable name is left out.
  std::vector<std::pair<std::string, std::string>> EnvVars;

  // Stores fileName. A missing file is no error and leaves every value as it is; an existing file
  // is read whole over fresh defaults. Throws std::runtime_error when the file cannot be read, and
  // then nothing changes but FileName.
  // With an audit, every lookup the readers make is noted there (see TIniReadAudit), and the
  // document keeps reporting to it afterwards.
  void Load(const std::string& fileName, TIniReadAudit* audit = nullptr);
  uint32_t AllowedWindowsSet() const { return WindowsRequirements.AllowedWindowsSet(); }

 private:
  void ReadSections();
};

}  // namespace quorvel
