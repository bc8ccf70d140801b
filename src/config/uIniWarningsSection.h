#pragma once
// [Warnings]: which message boxes are shown. Main governs the start-up boxes; every other key
// silences one service's boxes (its log lines stay).
#include <string_view>

#include "config/uIniDocument.h"

namespace quorvel {

struct TWarningsSection {
  static constexpr std::string_view kSectionName = "Warnings";

  bool Main = true;
  bool ActiveXService = true;
  bool ASPNETServerService = true;
  bool CrontabService = true;
  bool DirectoriesService = true;
  bool ExternalSoftwaresService = true;
  bool FirebirdService = true;
  bool LockCDService = true;
  bool MsAccessService = true;
  bool MSQLCEService = true;
  bool AutoUpdateService = true;
  bool OracleXEService = true;
  bool SQLServer2005Service = true;
  bool MySQLService = true;
  bool PostgreSQLService = true;
  bool SQLiteService = true;
  bool HSQLDBService = true;
  bool SMTPServerService = true;
  bool WebServerService = true;
  bool BrowserService = true;
  bool ColdFusionService = true;
  bool TomcatService = true;
  bool ZopeService = true;
  bool MSDEService = true;
  bool MDACService = true;
  bool FlashPlayerService = true;
  bool WindowsInstallerService = true;
  bool AcrobatReaderService = true;
  bool NETFrameworkService = true;
  bool RailoService = true;
  bool JBossService = true;

  void Read(const TIniDocument& document);
  // The flag of a service class ("TMySQLService"): the key named after the class without its
  // "T"; the HTTPS server shares WebServerService. true for a class that has no key.
  bool ForService(std::string_view className) const;
};

}  // namespace quorvel
