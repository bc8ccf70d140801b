/*
 * Fills the start-up and shutdown splash settings from two sections in a fixed order. Read takes
 * the older section's unprefixed keys into Startup, then that section's "Startup." and "Shutdown."
 * keys, then the same prefixed keys of the newer section. Every helper passes the value reached so
 * far as its default, so a later read changes a field only when its key is present.
 */
#include "config/uIniSplashScreenSection.h"

namespace quorvel {
namespace {

// A colour key keeps the colour reached so far when it is absent; present but empty means none.
TColor ReadColorOver(const TIniDocument& document, std::string_view section, std::string_view key, TColor current) {
  // Unlike ReadIniColor, this notes nothing to the audit. A present value goes straight to
  // ParseIniColor, so "" gives kNoColor and a malformed value gives black.
  std::optional<std::string> text = document.Get(section, key);
  return text ? ParseIniColor(*text) : current;
}

// The prefix ends with its dot, so "Startup." reads keys such as "Startup.Flash.Movie".
void ReadFlash(const TIniDocument& document, std::string_view section, const std::string& prefix, THTTPFlash& flash) {
  flash.Movie = ReadIniString(document, section, prefix + "Flash.Movie", flash.Movie);
  flash.Width = ReadIniInteger(document, section, prefix + "Flash.Width", flash.Width);
  flash.Height = ReadIniInteger(document, section, prefix + "Flash.Height", flash.Height);
  flash.Quality = ReadIniString(document, section, prefix + "Flash.Quality", flash.Quality);
  flash.BGColor = ReadIniString(document, section, prefix + "Flash.BGColor", flash.BGColor);
  flash.WMode = ReadIniString(document, section, prefix + "Flash.WMode", flash.WMode);
  flash.Loop = ReadIniBool(document, section, prefix + "Flash.Loop", flash.Loop);
  flash.Menu = ReadIniBool(document, section, prefix + "Flash.Menu", flash.Menu);
}

// The Startup. and Shutdown. keys of one section.
void ReadPrefixedKeys(const TIniDocument& document, std::string_view section, TSplashScreenSection& splash) {
  TStartupSplashScreenSettings& up = splash.Startup;
  up.Show = ReadIniBool(document, section, "Startup.Show", up.Show);
  up.Time = ReadIniInteger(document, section, "Startup.Time", up.Time);
  up.WaitForInit = ReadIniBool(document, section, "Startup.WaitForInit", up.WaitForInit);
  up.FileName = ReadIniString(document, section, "Startup.FileName", up.FileName);
  up.MaskColor = ReadColorOver(document, section, "Startup.MaskColor", up.MaskColor);
  ReadFlash(document, section, "Startup.", up.Flash);

  TShutdownSplashScreenSettings& down = splash.Shutdown;
  down.Show = ReadIniBool(document, section, "Shutdown.Show", down.Show);
  down.Time = ReadIniInteger(document, section, "Shutdown.Time", down.Time);
  down.WaitForShutdown = ReadIniBool(document, section, "Shutdown.WaitForShutdown", down.WaitForShutdown);
  down.FileName = ReadIniString(document, section, "Shutdown.FileName", down.FileName);
  down.MaskColor = ReadColorOver(document, section, "Shutdown.MaskColor", down.MaskColor);
  ReadFlash(document, section, "Shutdown.", down.Flash);
}

}  // namespace

void TSplashScreenSection::Read(const TIniDocument& document) {
  // The unprefixed keys are read only from the older section and only into Startup. When a section
  // is absent, every value keeps its default.
  const std::string_view older = kOlderSectionName;
  Startup.Show = ReadIniBool(document, older, "Show", Startup.Show);
  Startup.Time = ReadIniInteger(document, older, "Time", Startup.Time);
  Startup.WaitForInit = ReadIniBool(document, older, "WaitForInit", Startup.WaitForInit);
  Startup.FileName = ReadIniString(document, older, "FileName", Startup.FileName);
  // This must run after the unprefixed reads, so that "Startup.Show" overrides "Show" within the
  // older section.
  ReadPrefixedKeys(document, older, *this);
  ReadPrefixedKeys(document, kSectionName, *this);
}

}  // namespace quorvel
