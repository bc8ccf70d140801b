/*
 * Reads the AutoUpdate keys over the current field values, so an absent key keeps the header
 * default. No range or format check is made here, so CheckEveryType, Timeout and CheckURL are
 * stored as written.
 */
#include "config/uIniAutoUpdateSection.h"

#include "config/uIniValues.h"

namespace quorvel {

void TAutoUpdateSection::Read(const TIniDocument& document) {
  const std::string_view s = kSectionName;
  Start = ReadIniBool(document, s, "Start", Start);
  CheckEveryType = ReadIniInteger(document, s, "CheckEveryType", CheckEveryType);
  CheckEvery = ReadIniInteger(document, s, "CheckEvery", CheckEvery);
  Background = ReadIniBool(document, s, "Background", Background);
  CheckURL = ReadIniString(document, s, "CheckURL", CheckURL);
  CurrentVersion = ReadIniString(document, s, "CurrentVersion", CurrentVersion);
  AskUserForUpdate = ReadIniBool(document, s, "AskUserForUpdate", AskUserForUpdate);
  AskUserForUpdateDefaultButton =
      ReadIniString(document, s, "AskUserForUpdateDefaultButton", AskUserForUpdateDefaultButton);
  Timeout = ReadIniInteger(document, s, "Timeout", Timeout);
  CAFile = ReadIniString(document, s, "CAFile", CAFile);
}

}  // namespace quorvel
