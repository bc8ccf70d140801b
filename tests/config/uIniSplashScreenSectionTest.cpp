/*
 * Checks how TSplashScreenSection fills its startup and shutdown settings from two sections, the
 * older [SplashScreen] and the newer [SplashScreens]. A value in the newer section wins, and
 * inside a section a Startup. or Shutdown. key wins over the older undotted form. A small Read
 * helper parses text into a fresh section, and a parameterised suite covers the mask colour texts.
 */
#include "config/uIniSplashScreenSection.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Each call starts from a default-built section, so only the given text changes it.
TSplashScreenSection Read(const char* text) {
  TSplashScreenSection section;
  section.Read(TIniDocument::Parse(text));
  return section;
}

// With no sections at all, both screens keep their defaults: startup hidden with no time, both
// waits on, a file path with the program-folder variable left unexpanded, no mask colour and no
// flash width.
TEST(SplashScreenSectionTest, DefaultsWhenNothingIsConfigured) {
  TSplashScreenSection section = Read("");
  EXPECT_FALSE(section.Startup.Show);
  EXPECT_EQ(section.Startup.Time, 0);
  EXPECT_TRUE(section.Startup.WaitForInit);
  EXPECT_EQ(section.Startup.FileName, "##QUORVEL_PATH##\\data\\splash.bmp");
  EXPECT_EQ(section.Startup.MaskColor, kNoColor);
  EXPECT_TRUE(section.Shutdown.WaitForShutdown);
  EXPECT_EQ(section.Shutdown.FileName, "##QUORVEL_PATH##\\data\\splash.bmp");
  EXPECT_EQ(section.Shutdown.Flash.Width, 0);
}

// Each field is looked for in [SplashScreens] first, then in [SplashScreen]. There, Time=1000
// serves as Startup.Time, while Shutdown.Time=700 loses to the newer section's 900.
TEST(SplashScreenSectionTest, TheNewerSectionAndTheNewerKeyWin) {
  TSplashScreenSection section = Read(
      "[SplashScreen]\nShow=0\nTime=1000\nFileName=old.bmp\nStartup.FileName=new.bmp\nStartup.MaskColor=#FF00FF\n"
      "Shutdown.Time=700\n"
      "[SplashScreens]\nStartup.Show=1\nShutdown.Time=900\nShutdown.Flash.Movie=bye.swf\nShutdown.Flash.Width=320\n");
  EXPECT_TRUE(section.Startup.Show);                     // only in [SplashScreens]
  EXPECT_EQ(section.Startup.Time, 1000);                 // older key, only in [SplashScreen]
  EXPECT_EQ(section.Startup.FileName, "new.bmp");        // Startup. wins over the older form
  EXPECT_EQ(section.Startup.MaskColor, 0xFF00FF);        // only in [SplashScreen]
  EXPECT_EQ(section.Shutdown.Time, 900);                 // [SplashScreens] wins
  EXPECT_EQ(section.Shutdown.Flash.Movie, "bye.swf");
  EXPECT_EQ(section.Shutdown.Flash.Width, 320);
}

struct ColourCase {
  const char* text;
  TColor colour;
};

class SplashMaskColourTest : public ::testing::TestWithParam<ColourCase> {};

// Puts each text into the newer section and compares the colour read back.
TEST_P(SplashMaskColourTest, ReadsColourTexts) {
  std::string ini = std::string("[SplashScreens]\nStartup.MaskColor=") + GetParam().text + "\n";
  EXPECT_EQ(Read(ini.c_str()).Startup.MaskColor, GetParam().colour) << GetParam().text;
}

// Colours are red + green * 256 + blue * 65536.
INSTANTIATE_TEST_SUITE_P(Cases, SplashMaskColourTest,
                         ::testing::Values(ColourCase{"#FF00FF", 0xFF00FF}, ColourCase{"F0A", 0xAA00FF},
                                           ColourCase{"ff0000", 0x0000FF}, ColourCase{"12345", kBlack},
                                           ColourCase{"GG00FF", 0xFF0000}, ColourCase{"", kNoColor}));

// A present but empty key in the newer section still counts as set. It gives kNoColor instead of
// falling back to FF00FF from the older section.
TEST(SplashScreenSectionTest, AnEmptyColourInTheNewerSectionMeansNone) {
  EXPECT_EQ(Read("[SplashScreen]\nStartup.MaskColor=FF00FF\n[SplashScreens]\nStartup.MaskColor=\n").Startup.MaskColor,
            kNoColor);
}

}  // namespace
}  // namespace quorvel
