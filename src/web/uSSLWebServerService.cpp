/*
 * Runs the HTTPS listener on top of the plain web server service. It swaps in TLS-specific
 * settings keys and port variables, and in ConfigureBinding adds a handshake timeout, the
 * certificate pair and a TLS transport factory. That factory shares IOHandler with
 * LoadCertificate.
 */
#include "web/uSSLWebServerService.h"

#include <chrono>

#include "config/uLangMessages.h"
#include "config/uQuorvelHTTPIni.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "services/core/uFreePort.h"

namespace quorvel {

TSSLWebServerService::TSSLWebServerService(TQuorvelServiceList& owner)
    : TWebServerService(owner), IOHandler(std::make_shared<platform::TlsServerContext>()) {
  // The refusal text is cleared once here, so the connection layer sends no text when it turns a
  // client away.
  HTTPServer.IsSecure = true;
  // A refusal text would go out unencrypted, so a refused TLS client is only closed.
  HTTPServer.ConnectionSettings().RefusalMessage.clear();
}

// Needs the ini loaded and both the web server and its SSL part switched on.
bool TSSLWebServerService::IsEnabled() const { return Ini && Ini->WebServer.Start && Ini->WebServer.SSLStart; }

TWebServerService::TListenerPlace TSSLWebServerService::ListenerPlace() const {
  const auto& web = Ini->WebServer;
  return {web.SSLIP, web.SSLPort, web.SSLFindFreePort};
}

void TSSLWebServerService::PublishPort(int port) {
  settings_.ListenPort = port;
  const std::string text = std::to_string(port);
  // The port is published under both variable names with the same value before the server is bound
  // to it.
  Owner.Variables.Set("QUORVEL_SSLWEBSERVER_PORT", text);
  Owner.Variables.Set("PRODUCT_SSLWEBSERVER_PORT", text);
  HTTPServer.SetBinding(Ini->WebServer.SSLIP, port);
}

void TSSLWebServerService::ConfigureBinding() {
  if (!Ini) return;
  TWebServerService::ConfigureBinding();
  const auto& web = Ini->WebServer;
  // A handshake is never unlimited: a value of 0 or less keeps the connection layer's default.
  if (web.SSLHandshakeTimeout > 0)
    HTTPServer.ConnectionSettings().HandshakeTimeout = std::chrono::milliseconds(web.SSLHandshakeTimeout);
  // Paths can hold environment variables, which are expanded and then converted to native form
  // before loading.
  LoadCertificate(platform::ToNativePath(Owner.EnvVars.Expand(web.SSLCertFile)),
                  platform::ToNativePath(Owner.EnvVars.Expand(web.SSLKeyFile)));
  // The factory is installed even if loading failed; its connections then use the context without
  // a certificate.
  HTTPServer.SetTransportFactory(platform::MakeTlsTransportFactory(IOHandler));
}

bool TSSLWebServerService::LoadCertificate(const std::string& certFile, const std::string& keyFile) {
  try {
    IOHandler->LoadCertificate(certFile, keyFile, Ini ? Ini->WebServer.SSLKeyPassword : std::string());
    return true;
  } catch (const std::exception& error) {
    Log(1, Format("%s The %s is unable to load its certificate: %s", {"0.0.0.0", ServerName(), error.what()}));
    // The error is always logged; it is shown only when a message table is available, with a
    // built-in default text.
    if (Messages)
      ShowError(Format(Messages->GetMessageDef("sslwebserver_error_certificate",
                                               "The HTTPS server could not load its certificate:\n%s"),
                       {error.what()}));
    return false;
  }
}

}  // namespace quorvel
