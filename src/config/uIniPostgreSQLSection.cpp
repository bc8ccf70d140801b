/*
 * Reads [PostgreSQL] into TPostgreSQLSection, each key falling back to the field's current value,
 * the data-folder keys through TDataFolderKeys.
 */
#include "config/uIniPostgreSQLSection.h"

#include "config/uIniValues.h"

namespace quorvel {

void TPostgreSQLSection::Read(const TIniDocument& document) {
  const std::string_view s = kSectionName;
  Start = ReadIniBool(document, s, "Start", Start);
  DemonDir = ReadIniString(document, s, "DemonDir", DemonDir);
  Data.Read(document, s);
  Port = ReadIniInteger(document, s, "Port", Port);
  FindFreePort = ReadIniBool(document, s, "FindFreePort", FindFreePort);
  CustomParams = ReadIniString(document, s, "CustomParams", CustomParams);
  ShutDownOnExit = ReadIniBool(document, s, "ShutDownOnExit", ShutDownOnExit);
  ShutDownTimeout = ReadIniInteger(document, s, "ShutDownTimeout", ShutDownTimeout);
  // Older ShowTimeOutMessage is read first and becomes the fallback for
  // ShowShutDownTimeOutMessage, so the newer key decides when both exist.
  bool olderName = ReadIniBool(document, s, "ShowTimeOutMessage", ShowShutDownTimeOutMessage);
  ShowShutDownTimeOutMessage = ReadIniBool(document, s, "ShowShutDownTimeOutMessage", olderName);
  StartTimeout = ReadIniInteger(document, s, "StartTimeout", StartTimeout);
  ODBC = ReadIniBool(document, s, "ODBC", ODBC);
  ODBCFolder = ReadIniString(document, s, "ODBCFolder", ODBCFolder);
}

}  // namespace quorvel
