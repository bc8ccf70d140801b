#pragma once
// The message catalogue: every text shown to the user is looked up by key in "messages.ini", one
// section per language, falling back to [english]. The file follows the Windows profile-file rules:
// case-insensitive names, values trimmed and stripped of one pair of enclosing quotes, values cut
// at 2047 characters, and a key beyond the first 16384 bytes of its section's key-name list counts
// as missing. The file is read once into memory; look-ups are safe from any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view kFallbackLanguage = "english";
inline constexpr std::string_view kDefaultProductName = "Quorvel";
inline constexpr std::string_view kProductNamePlaceholder = "##PRODUCTNAME##";
inline constexpr std::string_view kEolMarker = "<EOL>";
// Messages newer than most catalogues, with the English text used when a catalogue lacks them.
// Arguments: the browser's command line, how it ended, the home page.
inline constexpr std::string_view kBrowserEndedEarlyKey = "webserver_browser_ended_early";
inline constexpr std::string_view kBrowserEndedEarlyText =
    "The browser (%s) ended right after it was started (%s).<EOL>##PRODUCTNAME## keeps running: open %s in a "
    "browser by hand.";

// Buffer sizes of the profile functions the catalogue format was made for.
inline constexpr size_t kMaxMessageChars = 2047;
inline constexpr size_t kKeyNameListBytes = 16384;

// Catalogue section of a Windows primary language number (0x07 -> "german"); "english" for any
// language without a section of its own.
std::string LanguageOfPrimaryLanguageId(uint16_t primaryLanguageId);
// Windows primary language number of a POSIX locale name ("de_DE.UTF-8" -> 0x07); 0 for "C",
// "POSIX" and unknown languages.
uint16_t PrimaryLanguageIdOfLocale(std::string_view localeName);
// The locale that governs messages: LC_ALL, else LC_MESSAGES, else LANG (first one set and
// non-empty), from the program's environment table.
std::string UserMessagesLocale();

class TLangMessages {
 public:
  explicit TLangMessages(std::string_view productName = kDefaultProductName);

  // The section used for look-ups. These three fields are set during start-up, before any other
  // thread looks a message up, and never change afterwards.
  std::string Language = std::string(kFallbackLanguage);
  // Until true, "<EOL>" stays in the texts as written.
  bool ReplaceEol = false;
  std::string ProductName = std::string(kDefaultProductName);

  // Replaces the catalogue with the content of path. A missing file gives an empty catalogue
  // (look-ups then report every key missing); an unreadable one throws std::runtime_error and
  // keeps the previous catalogue.
  void LoadFromFile(const std::string& path);
  void SelectLanguage();
  void SelectLanguage(std::string_view localeName);
  // Blanks at both ends removed; a name that is empty then becomes "Quorvel".
  void SetProductName(std::string_view name);

  std::string Lookup(std::string_view section, std::string_view key, bool reportMissing) const;
  std::string GetMessage(std::string_view key) const;
  // The text in Language or English; when that is empty, defaultText, or when that is empty too,
  // a text naming the missing key.
  std::string GetMessageDef(std::string_view key, std::string_view defaultText) const;
  // The text in Language or English; when the catalogue has none, builtInText treated as a
  // catalogue text ("<EOL>" and the product name replaced). For messages newer than the file.
  std::string GetMessageOrBuiltIn(std::string_view key, std::string_view builtInText) const;
  bool IsLoaded() const;

 private:
  class TCatalogue;

  std::shared_ptr<const TCatalogue> CurrentCatalogue() const;
  std::string Decorate(std::string text) const;

  mutable std::mutex mutex_;
  std::shared_ptr<const TCatalogue> catalogue_;
};

}  // namespace quorvel
