/*
 * Reads the [WindowsRequirements] yes/no keys into the section's flags and folds the allowed ones
 * into one bit set. A single table ties each key name to a pointer to the flag it sets and to the
 * class whose bit that flag grants, so Read and AllowedWindowsSet walk the same entries in the
 * same order. Until Read runs, every flag keeps its default of true, so AllowedWindowsSet reports
 * every listed class.
 */
#include "config/uIniWindowsRequirementsSection.h"

#include <array>

#include "config/uIniValues.h"

namespace quorvel {
namespace {

using Section = TWindowsRequirementsSection;

// One table entry: the key name read, the member pointer to the bool it writes, and the class bit
// that bool grants. Two entries may share one flag, as the WindowsLonghornServer and
// Windows2008Server names do.
struct WindowsKey {
  std::string_view name;
  bool Section::*flag;
  TWindowsClass windowsClass;
};

// In reading order: an older key name comes right before the newer one it supplies a default to.
constexpr std::array kWindowsKeys{
    WindowsKey{"WindowsVersions.WindowsNT40PreSP6Workstation", &Section::WindowsVersionsWindowsNT40PreSP6Workstation,
               TWindowsClass::NT40PreSP6Workstation},
    WindowsKey{"WindowsVersions.WindowsNT40PreSP6Server", &Section::WindowsVersionsWindowsNT40PreSP6Server,
               TWindowsClass::NT40PreSP6Server},
    WindowsKey{"WindowsVersions.WindowsNT40PreSP6AdvancedServer",
               &Section::WindowsVersionsWindowsNT40PreSP6AdvancedServer, TWindowsClass::NT40PreSP6AdvancedServer},
    WindowsKey{"WindowsVersions.WindowsNT40Workstation", &Section::WindowsVersionsWindowsNT40Workstation,
               TWindowsClass::NT40Workstation},
    WindowsKey{"WindowsVersions.WindowsNT40Server", &Section::WindowsVersionsWindowsNT40Server,
               TWindowsClass::NT40Server},
    WindowsKey{"WindowsVersions.WindowsNT40AdvancedServer", &Section::WindowsVersionsWindowsNT40AdvancedServer,
               TWindowsClass::NT40AdvancedServer},
    WindowsKey{"WindowsVersions.Windows95", &Section::WindowsVersionsWindows95, TWindowsClass::Windows95},
    WindowsKey{"WindowsVersions.Windows95OSR2", &Section::WindowsVersionsWindows95OSR2, TWindowsClass::Windows95OSR2},
    WindowsKey{"WindowsVersions.Windows98", &Section::WindowsVersionsWindows98, TWindowsClass::Windows98},
    WindowsKey{"WindowsVersions.Windows98SE", &Section::WindowsVersionsWindows98SE, TWindowsClass::Windows98SE},
    WindowsKey{"WindowsVersions.WindowsMe", &Section::WindowsVersionsWindowsMe, TWindowsClass::WindowsMe},
    WindowsKey{"WindowsVersions.Windows2000Pro", &Section::WindowsVersionsWindows2000Pro,
               TWindowsClass::Windows2000Pro},
    WindowsKey{"WindowsVersions.Windows2000Server", &Section::WindowsVersionsWindows2000Server,
               TWindowsClass::Windows2000Server},
    WindowsKey{"WindowsVersions.Windows2000AdvancedServer", &Section::WindowsVersionsWindows2000AdvancedServer,
               TWindowsClass::Windows2000AdvancedServer},
    WindowsKey{"WindowsVersions.WindowsXPPro", &Section::WindowsVersionsWindowsXPPro, TWindowsClass::WindowsXPPro},
    WindowsKey{"WindowsVersions.Windows2003Server", &Section::WindowsVersionsWindows2003Server,
               TWindowsClass::Windows2003Server},
    WindowsKey{"WindowsVersions.Windows2003AdvancedServer", &Section::WindowsVersionsWindows2003AdvancedServer,
               TWindowsClass::Windows2003AdvancedServer},
    WindowsKey{"WindowsVersions.WindowsVista", &Section::WindowsVersionsWindowsVista, TWindowsClass::WindowsVista},
    WindowsKey{"WindowsVersions.WindowsLonghornServer", &Section::WindowsVersionsWindows2008Server,
               TWindowsClass::Windows2008Server},
    WindowsKey{"WindowsVersions.Windows2008Server", &Section::WindowsVersionsWindows2008Server,
               TWindowsClass::Windows2008Server},
};

}  // namespace

// Each flag's current value is the default passed to ReadIniBool, so a key absent from the file
// leaves it unchanged. WindowsLonghornServer comes first and writes the same flag as
// Windows2008Server. A file with only the old name therefore sets the 2008 flag from it, and with
// both names the later key decides.
void TWindowsRequirementsSection::Read(const TIniDocument& document) {
  for (const WindowsKey& key : kWindowsKeys)
    this->*key.flag = ReadIniBool(document, kSectionName, key.name, this->*key.flag);
}

// ORs in the bit of every entry whose flag is true. The shared 2008 flag sets bit 19 twice, which
// changes nothing, and Unknown has no entry, so bit 0 stays clear. Example: with only WindowsVista
// and Windows95 true, the result is (1<<18)|(1<<7) = 0x40080.
uint32_t TWindowsRequirementsSection::AllowedWindowsSet() const {
  uint32_t allowed = 0;
  for (const WindowsKey& key : kWindowsKeys)
    if (this->*key.flag) allowed |= WindowsClassBit(key.windowsClass);
  return allowed;
}

}  // namespace quorvel
