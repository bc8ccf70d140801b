#include "web/uSSLWebServerService.h"

#include "config/uQuorvelHTTPIni.h"
#include "platform/Format.h"

namespace quorvel {

bool TSSLWebServerService::IsEnabled() const { return Ini && Ini->WebServer.Start && Ini->WebServer.SSLStart; }

bool TSSLWebServerService::Start() {
  if (!Ini) return true;
  ShowWarnings = Ini->Warnings.ForService(ClassName());
  if (IsEnabled())
    Log(1, Format("%s %s is not available in this build; its configuration is ignored.", {"0.0.0.0", ClassName()}));
  return true;
}

}  // namespace quorvel
