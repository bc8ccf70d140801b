// What the web servers' settings need before a start, for the configuration check.
#include "config/uQuorvelHTTPIni.h"
#include "platform/Paths.h"
#include "services/core/uSettingsCheck.h"
#include "web/uSSLWebServerService.h"
#include "web/uWebServerService.h"

namespace quorvel {
namespace {

// The section under which both checks report the web server's own keys, plain and HTTPS alike.
constexpr const char* kSection = "WebServer";

}  // namespace

// A disabled listener is not checked at all. Each CGI and ISAPI record is reported under its own
// section, named by its index in the list (CGI0, CGI1 and so on), and every path is expanded with
// the program's variables and made native first.
void TWebServerService::CheckSettings(TSettingsCheck& check) const {
  if (!IsEnabled()) return;
  const TWebServerSection& web = Ini->WebServer;
  const TQuorvelEnvVars& vars = Owner.EnvVars;
  check.NeedsFolder("Main", "DocumentRoot", platform::ExcludeTrailingDelimiter(Owner.GetDocumentRoot()));
  for (size_t i = 0; i < web.CGIList.size(); ++i)
    check.NeedsProgram("CGI" + std::to_string(i), "Path", platform::ToNativePath(vars.Expand(web.CGIList[i].Path)));
  for (size_t i = 0; i < web.ISAPIList.size(); ++i)
    check.NeedsFile("ISAPI" + std::to_string(i), "Path", platform::ToNativePath(vars.Expand(web.ISAPIList[i].Path)));
  // The rules file is needed only when the rewrite engine starts.
  if (web.RewriteEngineStart)
    check.NeedsFile(kSection, "RewriteEngine.FileName", platform::ToNativePath(vars.Expand(web.RewriteEngineFileName)));
  // The port is checked only when it is fixed: with FindFreePort the search begins there, so a
  // taken port is no error.
  if (!web.FindFreePort) check.NeedsPort(kSection, "Port", web.IP, web.Port);
}

// The HTTPS listener reads the same WebServer section through its SSL keys. Once it is enabled,
// the certificate and key files are always needed, and its port only when it is fixed.
void TSSLWebServerService::CheckSettings(TSettingsCheck& check) const {
  if (!IsEnabled()) return;
  const TWebServerSection& web = Ini->WebServer;
  const TQuorvelEnvVars& vars = Owner.EnvVars;
  check.NeedsFile(kSection, "SSL.CertFile", platform::ToNativePath(vars.Expand(web.SSLCertFile)));
  check.NeedsFile(kSection, "SSL.KeyFile", platform::ToNativePath(vars.Expand(web.SSLKeyFile)));
  if (!web.SSLFindFreePort) check.NeedsPort(kSection, "SSL.Port", web.SSLIP, web.SSLPort);
}

}  // namespace quorvel
