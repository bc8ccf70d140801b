/*
 * Reads ProductName and HideDriveMenu over their defaults; ProductName is not trimmed here.
 */
#include "config/uIniCoBrandSection.h"

#include "config/uIniValues.h"

namespace quorvel {

void TCoBrandSection::Read(const TIniDocument& document) {
  const std::string_view s = kSectionName;
  ProductName = ReadIniString(document, s, "ProductName", ProductName);
  HideDriveMenu = ReadIniBool(document, s, "HideDriveMenu", HideDriveMenu);
}

}  // namespace quorvel
