#pragma once
// [CoBrand]: the product name shown to the user in place of ##PRODUCTNAME##.
#include <string>
#include <string_view>

#include "config/uIniDocument.h"

namespace quorvel {

struct TCoBrandSection {
  static constexpr std::string_view kSectionName = "CoBrand";

  // Kept as written; blanks are trimmed (and "" becomes "Quorvel") where it is applied.
  std::string ProductName = "Quorvel";
  bool HideDriveMenu = false;

  void Read(const TIniDocument& document);
};

}  // namespace quorvel
