/*
 * Loads http.ini into a scratch THTTPIni built from defaults, reads every section from that
 * object's document, then moves the result over this object in one assignment.
 */
#include "config/uQuorvelHTTPIni.h"

#include <optional>

namespace quorvel {
namespace {

constexpr std::string_view kEnvVarsSection = "EnvVars";

}  // namespace

void THTTPIni::Load(const std::string& fileName, TIniReadAudit* audit) {
  FileName = fileName;
  std::optional<TIniDocument> document = TIniDocument::LoadExistingFile(fileName);
  if (!document) return;

  // Reading into a fresh object means a section missing from the file falls back to its default
  // instead of keeping an earlier Load's value, and an exception from ReadSections leaves this
  // object as it was apart from FileName.
  THTTPIni fresh;  // every section back at its defaults
  fresh.FileName = fileName;
  fresh.Document = std::move(*document);
  fresh.Document.AttachAudit(audit);
  fresh.ReadSections();
  *this = std::move(fresh);
}

void THTTPIni::ReadSections() {
  Main.Read(Document);
  Shutdown.Read(Document);
  Warnings.Read(Document);
  CoBrand.Read(Document);
  ExceptionLog.Read(Document);
  WindowsRequirements.Read(Document);
  WebServer.Read(Document);
  Browser.Read(Document);
  SplashScreen.Read(Document);
  MySQL.Read(Document);
  Java.Read(Document);
  HSQLDB.Read(Document);
  Tomcat.Read(Document);
  JBoss.Read(Document);
  Railo.Read(Document);
  SMTP.Read(Document);
  Cron.Read(Document);
  AutoUpdate.Read(Document);
  PostgreSQL.Read(Document);
  Firebird.Read(Document);
  SQLite.Read(Document);
  MsAccess.Read(Document);
  MSQLCE.Read(Document);

  EnvVars.clear();
  for (auto& [name, value] : Document.SectionEntries(kEnvVarsSection))
    if (!name.empty()) EnvVars.emplace_back(std::move(name), std::move(value));
}

}  // namespace quorvel
