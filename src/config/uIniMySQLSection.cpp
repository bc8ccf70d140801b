/*
 * Reads [MySQL] into TMySQLSection, unscrambling the stored account and flagging it when either
 * credential is not in the scrambled form.
 */
#include "config/uIniMySQLSection.h"

#include "config/uIniValues.h"
#include "config/uScrambledText.h"

namespace quorvel {

void TMySQLSection::Read(const TIniDocument& document) {
  const std::string_view s = kSectionName;
  Start = ReadIniBool(document, s, "Start", Start);
  DemonPath = ReadIniString(document, s, "DemonPath", DemonPath);
  BaseDir = ReadIniString(document, s, "BaseDir", BaseDir);
  BinDir = ReadIniString(document, s, "BinDir", BinDir);
  Data.Read(document, s);
  Port = ReadIniInteger(document, s, "Port", Port);
  FindFreePort = ReadIniBool(document, s, "FindFreePort", FindFreePort);
  CustomParams = ReadIniString(document, s, "CustomParams", CustomParams);
  ShutDownOnExit = ReadIniBool(document, s, "ShutDownOnExit", ShutDownOnExit);
  // Reset first so the flag reflects only this document, even when Read runs again.
  CredentialsUnreadable = false;
  for (auto [key, field] : {std::pair{"Username", &Username}, std::pair{"Password", &Password}}) {
    // Each credential is read with an empty fallback and unscrambled. On failure the field keeps
    // its previous value and the flag is raised, so one bad credential does not clear the other.
    std::optional<std::string> plain = UnscrambleText(ReadIniString(document, s, key, ""));
    if (plain) *field = *plain;
    else CredentialsUnreadable = true;
  }
  ShutDownTimeout = ReadIniInteger(document, s, "ShutDownTimeout", ShutDownTimeout);
  // The older key supplies the fallback, so the newer one wins when both are present.
  bool olderName = ReadIniBool(document, s, "ShowTimeOutMessage", ShowShutDownTimeOutMessage);
  ShowShutDownTimeOutMessage = ReadIniBool(document, s, "ShowShutDownTimeOutMessage", olderName);
  StartTimeout = ReadIniInteger(document, s, "StartTimeout", StartTimeout);
  ODBC = ReadIniBool(document, s, "ODBC", ODBC);
  ODBCFolder = ReadIniString(document, s, "ODBCFolder", ODBCFolder);
}

}  // namespace quorvel
