#pragma once
// [WindowsRequirements]: the classes of system the project agrees to run on. Linux reports itself
// as the "Vista or later workstation" class, so WindowsVersionsWindowsVista is the key that counts
// here; the others are kept so that a project file written for Windows reads the same.
#include <cstdint>
#include <string_view>

#include "config/uIniDocument.h"

namespace quorvel {

struct TWindowsRequirementsSection {
  static constexpr std::string_view kSectionName = "WindowsRequirements";

  bool WindowsVersionsWindowsNT40PreSP6Workstation = true;
  bool WindowsVersionsWindowsNT40PreSP6Server = true;
  bool WindowsVersionsWindowsNT40PreSP6AdvancedServer = true;
  bool WindowsVersionsWindowsNT40Workstation = true;
  bool WindowsVersionsWindowsNT40Server = true;
  bool WindowsVersionsWindowsNT40AdvancedServer = true;
  bool WindowsVersionsWindows95 = true;
  bool WindowsVersionsWindows95OSR2 = true;
  bool WindowsVersionsWindows98 = true;
  bool WindowsVersionsWindows98SE = true;
  bool WindowsVersionsWindowsMe = true;
  bool WindowsVersionsWindows2000Pro = true;
  bool WindowsVersionsWindows2000Server = true;
  bool WindowsVersionsWindows2000AdvancedServer = true;
  bool WindowsVersionsWindowsXPPro = true;
  bool WindowsVersionsWindows2003Server = true;
  bool WindowsVersionsWindows2003AdvancedServer = true;
  bool WindowsVersionsWindowsVista = true;
  // Also read under its older name WindowsVersions.WindowsLonghornServer, which gives the default.
  bool WindowsVersionsWindows2008Server = true;

  void Read(const TIniDocument& document);
  // Bit n set when the class numbered n is allowed; bit 0 (unknown system) is never set.
  uint32_t AllowedWindowsSet() const;
};

// Bit numbers of the classes in the set built by AllowedWindowsSet.
enum class TWindowsClass : uint32_t {
  Unknown = 0,
  NT40PreSP6Workstation = 1,
  NT40PreSP6Server = 2,
  NT40PreSP6AdvancedServer = 3,
  NT40Workstation = 4,
  NT40Server = 5,
  NT40AdvancedServer = 6,
  Windows95 = 7,
  Windows95OSR2 = 8,
  Windows98 = 9,
  Windows98SE = 10,
  Windows2000Pro = 11,
  Windows2000Server = 12,
  Windows2000AdvancedServer = 13,
  WindowsMe = 14,
  WindowsXPPro = 15,
  Windows2003Server = 16,
  Windows2003AdvancedServer = 17,
  WindowsVista = 18,
  Windows2008Server = 19,
};

constexpr uint32_t WindowsClassBit(TWindowsClass windowsClass) { return 1u << static_cast<uint32_t>(windowsClass); }

}  // namespace quorvel
