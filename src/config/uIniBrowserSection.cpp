/*
 * Reads the Browser keys over the current field values, so absent keys keep their defaults.
 * ShowModal and Params are stored as written, without any check here.
 */
#include "config/uIniBrowserSection.h"

#include "config/uIniValues.h"

namespace quorvel {

void TBrowserSection::Read(const TIniDocument& document) {
  const std::string_view s = kSectionName;
  OpenUrl = ReadIniBool(document, s, "OpenUrl", OpenUrl);
  Url = ReadIniString(document, s, "Url", Url);
  Path = ReadIniString(document, s, "Path", Path);
  Params = ReadIniString(document, s, "Params", Params);
  ShowModal = ReadIniString(document, s, "ShowModal", ShowModal);
  WaitBeforeOpen = ReadIniInteger(document, s, "WaitBeforeOpen", WaitBeforeOpen);
  CloseOnShutDown = ReadIniBool(document, s, "CloseOnShutDown", CloseOnShutDown);
  AlwaysOpenUrlOnSecondInstance =
      ReadIniBool(document, s, "AlwaysOpenUrlOnSecondInstance", AlwaysOpenUrlOnSecondInstance);
}

}  // namespace quorvel
