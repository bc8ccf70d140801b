/*
 * Reads one file-database section: the data-folder keys always go through TDataFolderKeys, and the
 * two ODBC keys are read only when the section was built with HasODBCKeys.
 */
#include "config/uIniFileDatabaseSection.h"

#include "config/uIniValues.h"

namespace quorvel {

void TFileDatabaseSection::Read(const TIniDocument& document) {
  Data.Read(document, SectionName);
  if (!HasODBCKeys) return;
  ODBC = ReadIniBool(document, SectionName, "ODBC", ODBC);
  ODBCFolder = ReadIniString(document, SectionName, "ODBCFolder", ODBCFolder);
}

}  // namespace quorvel
