#pragma once
// The HTTPS listener. The TLS layer is not part of this build yet: when the configuration asks
// for HTTPS the service says so in the log and the program runs with its HTTP listener only.
#include "web/uWebServerService.h"

namespace quorvel {

class TSSLWebServerService : public TWebServerService {
 public:
  explicit TSSLWebServerService(TQuorvelServiceList& owner) : TWebServerService(owner) {}
  std::string ClassName() const override { return "TSSLWebServerService"; }
  bool IsEnabled() const override;
  bool Start() override;
  void Stop() override {}
};

}  // namespace quorvel
