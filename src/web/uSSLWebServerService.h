#pragma once
// The HTTPS listener: a second web server serving the same site over TLS. It differs from the
// plain one only in the keys that enable it and give its address, the port variables it publishes,
// and the TLS layer under its connections (certificate and key from [WebServer] SSL.CertFile and
// SSL.KeyFile). Its inactivity timer is its own: only HTTPS requests restart it.
#include <memory>

#include "platform/TlsTransport.h"
#include "web/uWebServerService.h"

namespace quorvel {

class TSSLWebServerService : public TWebServerService {
 public:
  explicit TSSLWebServerService(TQuorvelServiceList& owner);
  std::string ClassName() const override { return "TSSLWebServerService"; }
  bool IsEnabled() const override;
  // The certificate, its key and a fixed port; the rest is the plain server's.
  void CheckSettings(TSettingsCheck& check) const override;
  void ConfigureBinding() override;

  // Loads the pair into the TLS layer; false (logged with the reason, shown when warnings are on)
  // when it cannot be used, and the listener's handshakes then fail.
  bool LoadCertificate(const std::string& certFile, const std::string& keyFile);

  std::shared_ptr<platform::TlsServerContext> IOHandler;

 protected:
  TListenerPlace ListenerPlace() const override;
  void PublishPort(int port) override;
};

}  // namespace quorvel
