#pragma once
// [SQLite], [MsAccess], [MSQLCE]: databases kept as files that the web application opens itself.
// The program only gets their folder ready (copied to the hard disk when the project says so) and
// tells the application where it is. Only [SQLite] has the ODBC keys.
#include <string>
#include <string_view>

#include "config/uIniDataFolderKeys.h"
#include "config/uIniDocument.h"

namespace quorvel {

struct TFileDatabaseSection {
  explicit TFileDatabaseSection(std::string_view sectionName, bool hasODBCKeys)
      : SectionName(sectionName), HasODBCKeys(hasODBCKeys) {}

  std::string_view SectionName;
  bool HasODBCKeys;

  TDataFolderKeys Data;
  bool ODBC = false;
  std::string ODBCFolder;

  void Read(const TIniDocument& document);
};

}  // namespace quorvel
