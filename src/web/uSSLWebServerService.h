#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "web/uWebServerService.h"

namespace quorvel {

class TSSLWebServerService : public TWebServerService {
 public:
  explicit TSSLWebServerService(TQuorvelServiceList& owner) : TWebServerService(owner, [](const THTTPIni& ini) { return GovernedByFlag("WebServer", "Start")(ini) && GovernedByFlag("WebServer", "SSL.Start")(ini); }) {}
  std::string ClassName() const override { return "TSSLWebServerService"; }
};

}  // namespace quorvel
