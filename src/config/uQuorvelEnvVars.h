#pragma once
// ##NAME## expansion against the program-wide variable table, and the built-in variables
// (folders, program path, document root, machine name) that fill it.
//
// Text and paths:
//  - Expand is pure text substitution: values go in exactly as stored, nothing is converted,
//    so it is the one to use for URLs, command lines, regular expressions and messages.
//  - ExpandPathNoDelimiter / ExpandPathWithDelimiter return paths on this system: after
//    expansion every "\" becomes "/" (configured paths are written "##QUORVEL_PATH##\www"),
//    then the final "/" is removed or added. The root "/" is never shortened to "".
#include <string>
#include <string_view>

#include "config/uVariableList.h"
#include "platform/ProcessEnvironment.h"

namespace quorvel {

class THTTPIni;

class TQuorvelEnvVars {
 public:
  // ENV_ entries are imported from environment (the program's own table unless a test passes
  // another); it must outlive this object.
  explicit TQuorvelEnvVars(const platform::ProcessEnvironment& environment = platform::ProcessEnvironment::Instance());

  // Binds the table (nothing happens for nullptr), imports the environment as ENV_ entries and
  // sets the built-in variables. A later call refreshes every value in place. Throws
  // std::system_error when no temporary folder can be used.
  void Bind(TVariableList* list);
  // The configuration the next Bind takes the document root and project folders from.
  void SetIni(const THTTPIni* ini);

  // One pass over the table in its order, names compared without regard to letter case; a
  // ##NAME## not in the table stays as written. The table's lock is held for the whole pass, so
  // a concurrent writer never leaves one expansion with a mix of old and new values.
  std::string Expand(std::string_view text) const;
  std::string ExpandPathNoDelimiter(std::string_view text) const;
  std::string ExpandPathWithDelimiter(std::string_view text) const;

  TVariableList* BoundVariables() const { return Variables; }

 private:
  void ImportEnvironment();
  void SetBuiltIns();

  TVariableList* Variables = nullptr;
  const THTTPIni* Ini = nullptr;
  const platform::ProcessEnvironment* Environment;
};

// Replaces, without regard to letter case, every ##QUORVEL_PATH## and then every
// ##PRODUCT_PATH## with the long form of the program's folder; nothing else is substituted.
std::string ExpandProgramPath(std::string_view text);

// [Main] ProjectID once the configuration has been read; "" before. Safe from any thread.
void SetProjectIdentifier(std::string identifier);
std::string ProjectIdentifier();

// The MACHINENAME value for a computer name: trimmed, lower case, "127.0.0.1" when empty.
std::string MachineNameValue(std::string_view computerName);

}  // namespace quorvel
