/*
 * Reads the shutdown section's timeout, messages and triggers (eject, browser) into
 * TShutdownSection, each key passing the field's current value as its fallback.
 */
#include "config/uIniShutdownSection.h"

#include "config/uIniValues.h"

namespace quorvel {

void TShutdownSection::Read(const TIniDocument& document) {
  const std::string_view s = kSectionName;
  TimeOut = ReadIniInteger(document, s, "TimeOut", TimeOut);
  ShutDownOnTimeOut = ReadIniBool(document, s, "ShutDownOnTimeOut", ShutDownOnTimeOut);
  // Here ShowTimeOutMessage is the key itself; the engine sections read it only as the older name
  // of ShowShutDownTimeOutMessage.
  ShowTimeOutMessage = ReadIniBool(document, s, "ShowTimeOutMessage", ShowTimeOutMessage);
  ShowApiMessage = ReadIniBool(document, s, "ShowApiMessage", ShowApiMessage);
  ShutDownOnEject = ReadIniBool(document, s, "ShutDownOnEject", ShutDownOnEject);
  EjectOnShutDown = ReadIniBool(document, s, "EjectOnShutDown", EjectOnShutDown);
  ShutDownOnBrowser = ReadIniBool(document, s, "ShutDownOnBrowser", ShutDownOnBrowser);
  ShowBrowserMessage = ReadIniBool(document, s, "ShowBrowserMessage", ShowBrowserMessage);
}

}  // namespace quorvel
