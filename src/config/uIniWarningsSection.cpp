/*
 * Reads the [Warnings] flags and answers, for each service class, whether its message boxes show.
 * The kWarningKeys table ties each key name to its flag through a member pointer, so Read and
 * ForService walk the same table. A new flag therefore needs both the field and a table entry.
 * ForService turns a class name into a key through WarningKeyOf before looking it up.
 */
#include "config/uIniWarningsSection.h"

#include <array>

#include "config/uIniValues.h"
#include "platform/Strings.h"

namespace quorvel {
namespace {

// flag points at a bool member of TWarningsSection and is applied to an instance with ->*.
struct WarningKey {
  std::string_view name;
  bool TWarningsSection::*flag;
};

constexpr std::array kWarningKeys{
    WarningKey{"Main", &TWarningsSection::Main},
    WarningKey{"ActiveXService", &TWarningsSection::ActiveXService},
    WarningKey{"ASPNETServerService", &TWarningsSection::ASPNETServerService},
    WarningKey{"CrontabService", &TWarningsSection::CrontabService},
    WarningKey{"DirectoriesService", &TWarningsSection::DirectoriesService},
    WarningKey{"ExternalSoftwaresService", &TWarningsSection::ExternalSoftwaresService},
    WarningKey{"FirebirdService", &TWarningsSection::FirebirdService},
    WarningKey{"LockCDService", &TWarningsSection::LockCDService},
    WarningKey{"MsAccessService", &TWarningsSection::MsAccessService},
    WarningKey{"MSQLCEService", &TWarningsSection::MSQLCEService},
    WarningKey{"AutoUpdateService", &TWarningsSection::AutoUpdateService},
    WarningKey{"OracleXEService", &TWarningsSection::OracleXEService},
    WarningKey{"SQLServer2005Service", &TWarningsSection::SQLServer2005Service},
    WarningKey{"MySQLService", &TWarningsSection::MySQLService},
    WarningKey{"PostgreSQLService", &TWarningsSection::PostgreSQLService},
    WarningKey{"SQLiteService", &TWarningsSection::SQLiteService},
    WarningKey{"HSQLDBService", &TWarningsSection::HSQLDBService},
    WarningKey{"SMTPServerService", &TWarningsSection::SMTPServerService},
    WarningKey{"WebServerService", &TWarningsSection::WebServerService},
    WarningKey{"BrowserService", &TWarningsSection::BrowserService},
    WarningKey{"ColdFusionService", &TWarningsSection::ColdFusionService},
    WarningKey{"TomcatService", &TWarningsSection::TomcatService},
    WarningKey{"ZopeService", &TWarningsSection::ZopeService},
    WarningKey{"MSDEService", &TWarningsSection::MSDEService},
    WarningKey{"MDACService", &TWarningsSection::MDACService},
    WarningKey{"FlashPlayerService", &TWarningsSection::FlashPlayerService},
    WarningKey{"WindowsInstallerService", &TWarningsSection::WindowsInstallerService},
    WarningKey{"AcrobatReaderService", &TWarningsSection::AcrobatReaderService},
    WarningKey{"NETFrameworkService", &TWarningsSection::NETFrameworkService},
    WarningKey{"RailoService", &TWarningsSection::RailoService},
    WarningKey{"JBossService", &TWarningsSection::JBossService},
};

// Service classes whose key is not simply their own name without the "T".
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kSharedWarningKeys{{
    {"TSSLWebServerService", "WebServerService"},
}};

// kSharedWarningKeys is checked before the "T" is stripped. Example: "TMySQLService" gives
// "MySQLService" and "TSSLWebServerService" gives "WebServerService". A name without a leading
// upper-case T is returned unchanged.
std::string_view WarningKeyOf(std::string_view className) {
  for (const auto& [sharedClass, key] : kSharedWarningKeys)
    if (SameText(className, sharedClass)) return key;
  if (className.starts_with('T')) className.remove_prefix(1);
  return className;
}

}  // namespace

void TWarningsSection::Read(const TIniDocument& document) {
  // Each flag's current value is its default, so a missing or unconvertible key keeps the field as
  // it was.
  for (const WarningKey& key : kWarningKeys)
    this->*key.flag = ReadIniBool(document, kSectionName, key.name, this->*key.flag);
}

bool TWarningsSection::ForService(std::string_view className) const {
  std::string_view keyName = WarningKeyOf(className);
  // The orchestrator's own key is no service's flag.
  if (SameText(keyName, "Main")) return true;
  for (const WarningKey& key : kWarningKeys)
    if (SameText(key.name, keyName)) return this->*key.flag;
  // A class with no key is never silenced.
  return true;
}

}  // namespace quorvel
