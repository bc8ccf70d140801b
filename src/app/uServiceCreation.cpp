/*
 * Builds the list of factories that TQuorvelServer's constructor takes by default and that step 18
 * of its start-up walks, calling each with the service list and passing the result to the list's
 * Add. Every entry has the same shape: a lambda that takes the owning list by reference and
 * returns one new service of one class as a pointer to the base type, so the caller alone decides
 * where it is kept. The table holds 39 factories, one per class, and table order is creation
 * order: the lock-CD service comes first, the splash screen eleventh, the SQLite through HSQLDB
 * services before the web server and SSL web server services, and the eject-CD service last.
 */
#include "app/uServiceCreation.h"
#include "services/desktop/uLockCDService.h"
#include "services/engines/uFirewallsService.h"
#include "services/mail/uAutoUpdateService.h"
#include "services/engines/uMDACService.h"
#include "services/engines/uFlashPlayerService.h"
#include "services/engines/uWindowsInstallerService.h"
#include "services/engines/uAcrobatReaderService.h"
#include "services/engines/uNETFrameworkService.h"
#include "services/engines/uWorkAroundService.h"
#include "services/engines/uODBCWorkAroundService.h"
#include "services/desktop/uSplashScreenService.h"
#include "services/engines/uActiveXService.h"
#include "services/engines/uDirectoriesService.h"
#include "services/engines/uExternalSoftwaresService.h"
#include "services/engines/uColdFusionService.h"
#include "services/engines/uSQLiteService.h"
#include "services/engines/uMsAccessService.h"
#include "services/engines/uMSQLCEService.h"
#include "services/engines/uMSDEService.h"
#include "services/engines/uSQLServer2005Service.h"
#include "services/engines/uOracleXEService.h"
#include "services/engines/uFirebirdService.h"
#include "services/engines/uMySQLService.h"
#include "services/engines/uPostgreSQLService.h"
#include "services/engines/uHSQLDBService.h"
#include "services/mail/uSMTPServerService.h"
#include "services/engines/uASPNETServerService.h"
#include "services/engines/uTomcatService.h"
#include "services/engines/uZopeService.h"
#include "services/engines/uRailoService.h"
#include "services/engines/uJBossService.h"
#include "web/uWebServerService.h"
#include "web/uSSLWebServerService.h"
#include "services/mail/uCrontabService.h"
#include "services/engines/uFontsService.h"
#include "services/desktop/uBrowserService.h"
#include "services/engines/uEnvVarsService.h"
#include "services/engines/uRegistryService.h"
#include "services/desktop/uEjectCDService.h"

namespace quorvel {

// The fixed creation order: every class, always, in this order.
const std::vector<TServiceFactory>& ServiceCreationTable() {
  // A function-local static: the vector is built on the first call only, the language makes that
  // first initialisation happen once even with concurrent callers, and the same object is returned
  // afterwards. Adding a service means adding one lambda at the place where it must be created;
  // moving an entry changes when that service is created relative to the others and where the list
  // receives it.
  static const std::vector<TServiceFactory> table = {
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TLockCDService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TFirewallsService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TAutoUpdateService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TMDACService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TFlashPlayerService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TWindowsInstallerService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TAcrobatReaderService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TNETFrameworkService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TWorkAroundService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TODBCWorkAroundService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TSplashScreenService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TActiveXService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TDirectoriesService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TExternalSoftwaresService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TColdFusionService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TSQLiteService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TMsAccessService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TMSQLCEService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TMSDEService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TSQLServer2005Service>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TOracleXEService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TFirebirdService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TMySQLService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TPostgreSQLService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<THSQLDBService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TSMTPServerService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TASPNETServerService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TTomcatService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TZopeService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TRailoService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TJBossService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TWebServerService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TSSLWebServerService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TCrontabService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TFontsService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TBrowserService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TEnvVarsService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TRegistryService>(owner); },
      [](TQuorvelServiceList& owner) -> std::unique_ptr<TQuorvelService> { return std::make_unique<TEjectCDService>(owner); },
  };
  // The reference stays valid for the whole run; the server's default argument copies the vector,
  // so a test can pass a table of its own without touching this one.
  return table;
}

}  // namespace quorvel
