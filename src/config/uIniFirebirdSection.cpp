/*
 * Reads [Firebird] into TFirebirdSection, passing each field's current value as the fallback of
 * its key. The shared data-folder keys are read through TDataFolderKeys, then their DestinationDir
 * is moved to the engine's DestinationDir and replaced by DestinationDataDir.
 */
#include "config/uIniFirebirdSection.h"

#include "config/uIniValues.h"

namespace quorvel {

void TFirebirdSection::Read(const TIniDocument& document) {
  const std::string_view s = kSectionName;
  Start = ReadIniBool(document, s, "Start", Start);
  BaseDir = ReadIniString(document, s, "BaseDir", BaseDir);
  DemonPath = ReadIniString(document, s, "DemonPath", DemonPath);
  Data.Read(document, s);
  // DestinationDir names the engine's copy here; the data's parent has a key of its own.
  DestinationDir = Data.DestinationDir;
  // The fallback is empty rather than the value just moved, so the engine's folder never doubles
  // as the data target.
  Data.DestinationDir = ReadIniString(document, s, "DestinationDataDir", "");
  UseEmbedded = ReadIniBool(document, s, "UseEmbedded", UseEmbedded);
  Port = ReadIniInteger(document, s, "Port", Port);
  FindFreePort = ReadIniBool(document, s, "FindFreePort", FindFreePort);
  ShutDownOnExit = ReadIniBool(document, s, "ShutDownOnExit", ShutDownOnExit);
  ShutDownTimeout = ReadIniInteger(document, s, "ShutDownTimeout", ShutDownTimeout);
  // The older key is read first and becomes the newer key's fallback, so the newer one decides
  // when both are present.
  bool olderName = ReadIniBool(document, s, "ShowTimeOutMessage", ShowShutDownTimeOutMessage);
  ShowShutDownTimeOutMessage = ReadIniBool(document, s, "ShowShutDownTimeOutMessage", olderName);
  StartTimeout = ReadIniInteger(document, s, "StartTimeout", StartTimeout);
  ODBC = ReadIniBool(document, s, "ODBC", ODBC);
  ODBCFolder = ReadIniString(document, s, "ODBCFolder", ODBCFolder);
}

}  // namespace quorvel
