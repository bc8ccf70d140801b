/*
 * Holds the message catalogue in memory and answers look-ups by language section and key,
 * imitating how the profile functions would read the file. LoadFromFile parses the file into an
 * immutable TCatalogue and swaps it in under the mutex. Lookup takes a shared copy of the current
 * pointer, so a reload never frees a catalogue that a reader is still using. SelectLanguage maps
 * the locale from LC_ALL, LC_MESSAGES or LANG to an ISO code, then to a Windows primary language
 * number, then to a section name. Every text passes through Decorate before it is returned.
 */
#include "config/uLangMessages.h"

#include <array>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "config/uIniDocument.h"
#include "platform/ProcessEnvironment.h"
#include "platform/Strings.h"
#include "platform/TextEncoding.h"

namespace quorvel {
namespace {

// Windows primary language number and the catalogue section named for it; numbers absent from this
// table fall back to English.
struct PrimaryLanguage {
  uint16_t id;
  std::string_view section;
};

constexpr std::array kLanguageSections{
    PrimaryLanguage{0x01, "arabic"},     PrimaryLanguage{0x02, "bulgarian"}, PrimaryLanguage{0x03, "catalan"},
    PrimaryLanguage{0x04, "chinese"},    PrimaryLanguage{0x05, "czech"},     PrimaryLanguage{0x06, "danish"},
    PrimaryLanguage{0x07, "german"},     PrimaryLanguage{0x08, "greek"},     PrimaryLanguage{0x09, "english"},
    PrimaryLanguage{0x0A, "spanish"},    PrimaryLanguage{0x0B, "finnish"},   PrimaryLanguage{0x0C, "french"},
    PrimaryLanguage{0x0D, "hebrew"},     PrimaryLanguage{0x0E, "hungarian"}, PrimaryLanguage{0x0F, "icelandic"},
    PrimaryLanguage{0x10, "italian"},    PrimaryLanguage{0x11, "japanese"},  PrimaryLanguage{0x12, "korean"},
    PrimaryLanguage{0x13, "dutch"},      PrimaryLanguage{0x14, "norwegian"}, PrimaryLanguage{0x15, "polish"},
    PrimaryLanguage{0x16, "portuguese"}, PrimaryLanguage{0x18, "romanian"},  PrimaryLanguage{0x19, "russian"},
    PrimaryLanguage{0x1A, "croatian"},   PrimaryLanguage{0x1B, "slovak"},    PrimaryLanguage{0x1C, "albanian"},
    PrimaryLanguage{0x1D, "swedish"},    PrimaryLanguage{0x1E, "thai"},      PrimaryLanguage{0x1F, "turkish"},
    PrimaryLanguage{0x21, "indonesian"}, PrimaryLanguage{0x22, "ukrainian"}, PrimaryLanguage{0x23, "belarusian"},
    PrimaryLanguage{0x24, "slovenian"},  PrimaryLanguage{0x25, "estonian"},  PrimaryLanguage{0x26, "latvian"},
    PrimaryLanguage{0x27, "lithuanian"}, PrimaryLanguage{0x29, "farsi"},     PrimaryLanguage{0x2A, "vietnamese"},
    PrimaryLanguage{0x2D, "basque"},     PrimaryLanguage{0x36, "afrikaans"}, PrimaryLanguage{0x38, "faeroese"},
};

// An ISO 639 language code and the primary language number it maps to; several codes may share one
// number.
struct IsoLanguage {
  std::string_view code;
  uint16_t primaryId;
};

// ISO 639 codes of the languages that have a catalogue section. Windows files Serbian and Bosnian
// under the Croatian primary language; "iw" and "in" are the withdrawn codes glibc still accepts.
constexpr std::array kIsoLanguages{
    IsoLanguage{"ar", 0x01}, IsoLanguage{"bg", 0x02}, IsoLanguage{"ca", 0x03}, IsoLanguage{"zh", 0x04},
    IsoLanguage{"cs", 0x05}, IsoLanguage{"da", 0x06}, IsoLanguage{"de", 0x07}, IsoLanguage{"el", 0x08},
    IsoLanguage{"en", 0x09}, IsoLanguage{"es", 0x0A}, IsoLanguage{"fi", 0x0B}, IsoLanguage{"fr", 0x0C},
    IsoLanguage{"he", 0x0D}, IsoLanguage{"iw", 0x0D}, IsoLanguage{"hu", 0x0E}, IsoLanguage{"is", 0x0F},
    IsoLanguage{"it", 0x10}, IsoLanguage{"ja", 0x11}, IsoLanguage{"ko", 0x12}, IsoLanguage{"nl", 0x13},
    IsoLanguage{"no", 0x14}, IsoLanguage{"nb", 0x14}, IsoLanguage{"nn", 0x14}, IsoLanguage{"pl", 0x15},
    IsoLanguage{"pt", 0x16}, IsoLanguage{"ro", 0x18}, IsoLanguage{"ru", 0x19}, IsoLanguage{"hr", 0x1A},
    IsoLanguage{"sr", 0x1A}, IsoLanguage{"bs", 0x1A}, IsoLanguage{"sk", 0x1B}, IsoLanguage{"sq", 0x1C},
    IsoLanguage{"sv", 0x1D}, IsoLanguage{"th", 0x1E}, IsoLanguage{"tr", 0x1F}, IsoLanguage{"id", 0x21},
    IsoLanguage{"in", 0x21}, IsoLanguage{"uk", 0x22}, IsoLanguage{"be", 0x23}, IsoLanguage{"sl", 0x24},
    IsoLanguage{"et", 0x25}, IsoLanguage{"lv", 0x26}, IsoLanguage{"lt", 0x27}, IsoLanguage{"fa", 0x29},
    IsoLanguage{"vi", 0x2A}, IsoLanguage{"eu", 0x2D}, IsoLanguage{"af", 0x36}, IsoLanguage{"fo", 0x38},
};

// Checked in this order, so LC_ALL overrides LC_MESSAGES, which overrides LANG.
constexpr std::array<std::string_view, 3> kLocaleVariables{"LC_ALL", "LC_MESSAGES", "LANG"};
// The profile functions end a truncated key-name list with two NULs inside the buffer.
constexpr size_t kVisibleKeyNameBytes = kKeyNameListBytes - 2;

// Enclosing quotes go, as the profile functions drop them.
std::string_view WithoutEnclosingQuotes(std::string_view value) {
  // A matching pair of either quote character is needed: "'x'" becomes x, while a lone "'" and a
  // mixed "\"x'" stay as written.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

// The first maxChars characters of UTF-8 text, never splitting a character.
std::string_view FirstCharacters(std::string_view text, size_t maxChars) {
  // Counts only bytes that start a character (those not of the form 10xxxxxx). When the start of
  // character maxChars+1 is reached, the text is cut just before it. Example: maxChars 2 and
  // "héllo" gives "hé", three bytes.
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    bool startsCharacter = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (startsCharacter && chars++ == maxChars) return text.substr(0, i);
  }
  return text;
}

}  // namespace

// One catalogue file as the profile functions would present it.
class TLangMessages::TCatalogue {
 public:
  // Builds one Section per section name from the parsed document; the document is not used after
  // construction.
  explicit TCatalogue(const TIniDocument& document) {
    for (const std::string& sectionName : document.SectionNames()) {
      Section& section = sections_[sectionName];
      std::vector<std::string> keyNames = document.KeyNames(sectionName);
      section.listedKeys = ListedKeyNames(keyNames);
      // Only the first occurrence of a key is stored. The map compares without regard to case, so
      // a later "KEY" does not replace an earlier "key". Each stored value has its quotes removed
      // and is cut to kMaxMessageChars characters.
      for (const std::string& key : keyNames)
        if (!section.values.contains(key))
          section.values.emplace(key, std::string(FirstCharacters(
                                          WithoutEnclosingQuotes(*document.Get(sectionName, key)), kMaxMessageChars)));
    }
  }

  // The value when the key counts as existing in the section (an empty value included).
  std::optional<std::string> Find(std::string_view sectionName, std::string_view key) const {
    auto section = sections_.find(sectionName);
    // A key counts only if the key-name list holds it. A key in the file that lies past the 16382
    // visible bytes is therefore reported missing.
    if (section == sections_.end() || !section->second.listedKeys.contains(key)) return std::nullopt;
    auto value = section->second.values.find(key);
    // A name that was cut short in the list is listed but has no stored value unless the file also
    // holds that shorter key, so it yields "" rather than nullopt.
    return value == section->second.values.end() ? std::string() : value->second;
  }

 private:
  struct Section {
    std::set<std::string, NoCaseLess> listedKeys;
    std::map<std::string, std::string, NoCaseLess> values;
  };

  // The names a key-name list of kKeyNameListBytes bytes holds: each name and its NUL in file
  // order; the name the buffer ends in is cut short.
  static std::set<std::string, NoCaseLess> ListedKeyNames(const std::vector<std::string>& keyNames) {
    // Each name uses its length plus one NUL byte. The first name that does not fit gets whatever
    // room is left, unterminated, and the loop stops. Example: with 16380 bytes used, "abcd" needs
    // 5 and only 2 remain, so "ab" is listed.
    std::set<std::string, NoCaseLess> listed;
    size_t used = 0;
    for (const std::string& name : keyNames) {
      if (used + name.size() + 1 <= kVisibleKeyNameBytes) {
        listed.insert(name);
        used += name.size() + 1;
        continue;
      }
      size_t room = kVisibleKeyNameBytes - used;
      if (room > 0) listed.insert(name.substr(0, room));
      break;
    }
    return listed;
  }

  std::map<std::string, Section, NoCaseLess> sections_;
};

// A linear search of the table; any number without a section, including 0, gives
// kFallbackLanguage.
std::string LanguageOfPrimaryLanguageId(uint16_t primaryLanguageId) {
  for (const PrimaryLanguage& language : kLanguageSections)
    if (language.id == primaryLanguageId) return std::string(language.section);
  return std::string(kFallbackLanguage);
}

uint16_t PrimaryLanguageIdOfLocale(std::string_view localeName) {
  // The language code is the text before the first '_', '.', '@' or '-', compared with SameText.
  // Example: "de_DE.UTF-8" gives "de", which maps to 0x07. "C", "POSIX" and "" match no code and
  // give 0.
  std::string_view code = localeName.substr(0, localeName.find_first_of("_.@-"));
  for (const IsoLanguage& language : kIsoLanguages)
    if (SameText(language.code, code)) return language.primaryId;
  return 0;
}

std::string UserMessagesLocale() {
  // A variable set to the empty string is skipped as if unset. "" comes back when none is set,
  // which then selects English.
  for (std::string_view variable : kLocaleVariables) {
    std::optional<std::string> value = platform::ProcessEnvironment::Instance().Get(variable);
    if (value && !value->empty()) return *value;
  }
  return "";
}

TLangMessages::TLangMessages(std::string_view productName) { SetProductName(productName); }

void TLangMessages::LoadFromFile(const std::string& path) {
  // The file is parsed before the lock is taken, so readers are not blocked during the parse. If
  // LoadFile throws, catalogue_ is never assigned.
  auto catalogue = std::make_shared<const TCatalogue>(TIniDocument::LoadFile(path));
  std::lock_guard lock(mutex_);
  catalogue_ = std::move(catalogue);
}

void TLangMessages::SelectLanguage() { SelectLanguage(UserMessagesLocale()); }

void TLangMessages::SelectLanguage(std::string_view localeName) {
  // Only Language changes here, with no lock. That is why the header limits this call to start-up.
  Language = LanguageOfPrimaryLanguageId(PrimaryLanguageIdOfLocale(localeName));
}

void TLangMessages::SetProductName(std::string_view name) {
  ProductName = Trim(name);
  if (ProductName.empty()) ProductName = std::string(kDefaultProductName);
}

// Returns a copy of the shared pointer taken under the lock. The caller keeps that catalogue alive
// even if LoadFromFile replaces it meanwhile.
std::shared_ptr<const TLangMessages::TCatalogue> TLangMessages::CurrentCatalogue() const {
  std::lock_guard lock(mutex_);
  return catalogue_;
}

bool TLangMessages::IsLoaded() const { return CurrentCatalogue() != nullptr; }

std::string TLangMessages::Lookup(std::string_view section, std::string_view key, bool reportMissing) const {
  std::string result;
  // With no catalogue loaded, the result stays "" even when reportMissing is set.
  if (std::shared_ptr<const TCatalogue> catalogue = CurrentCatalogue()) {
    // A key found in the chosen section wins even when its value is empty; only a key missing from
    // that section falls back to [english].
    if (std::optional<std::string> value = catalogue->Find(section, key))
      result = std::move(*value);
    else if (std::optional<std::string> english = catalogue->Find(kFallbackLanguage, key))
      result = std::move(*english);
    else if (reportMissing)
      result = "Unable to find the " + std::string(section) + "->" + std::string(key) + " message!";
  }
  // The missing-key text goes through Decorate as well, so "<EOL>" and the product name are
  // replaced in it too.
  return Decorate(std::move(result));
}

std::string TLangMessages::Decorate(std::string text) const {
  // "<EOL>" is replaced before the product name, and the product-name placeholder is matched
  // without regard to case.
  if (ReplaceEol) text = ReplaceAll(text, kEolMarker, "\r\n");
  return ReplaceAllNoCase(text, kProductNamePlaceholder, ProductName);
}

std::string TLangMessages::GetMessage(std::string_view key) const { return Lookup(Language, key, true); }

std::string TLangMessages::GetMessageDef(std::string_view key, std::string_view defaultText) const {
  std::string result = Lookup(Language, key, false);
  // An empty result covers both a missing key and one whose value is empty. In either case
  // defaultText is returned as given, without Decorate.
  if (!result.empty()) return result;
  if (!defaultText.empty()) return std::string(defaultText);
  return "Unable to find the [" + Language + "] -> " + std::string(key) + " message!";
}

std::string TLangMessages::GetMessageOrBuiltIn(std::string_view key, std::string_view builtInText) const {
  std::string result = Lookup(Language, key, false);
  // Unlike GetMessageDef, the fallback goes through Decorate, so a built-in text may use "<EOL>"
  // and the product-name placeholder.
  return result.empty() ? Decorate(std::string(builtInText)) : result;
}

}  // namespace quorvel
