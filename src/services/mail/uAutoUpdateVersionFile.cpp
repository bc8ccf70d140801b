/*
 * Reads the update server's XML version file into the description for one language, compares
 * dotted version strings, and turns HTML character references into UTF-8 text. ParseVersionFile
 * finds the last description whose language attribute matches and reads its title, text and url
 * through ElementText, which trims each one and then decodes it with DecodeHtmlEntities. It then
 * fills in the document element's version. DecodeHtmlEntities walks ReplacementTable, which is
 * built once from kNamedEntities and the decimal references, and the table's row order is the
 * order of decoding. CompareVersions turns each side into four numbers through VersionParts and
 * VersionPart.
 */
#include "services/mail/uAutoUpdateVersionFile.h"

#include <pugixml.hpp>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/Strings.h"

namespace quorvel {
namespace {

// This is stored as the version when the document element has no version attribute, so such a file
// compares as older than any version with a nonzero part.
constexpr const char* kNoVersion = "0.0.0.0";
// Only this many parts are compared: a fifth dotted part and any after it are ignored, and missing
// parts stay 0.
constexpr size_t kVersionParts = 4;

struct TEntity {
  const char* Name;  // between "&" and ";"
  char32_t Character;  // 0: removed
};

// The named references of the Latin-1 range and of the Windows-1252 typographic characters, in
// the order they are decoded.
constexpr TEntity kNamedEntities[] = {
    {"quot", U'"'},     {"apos", U'\''},    {"amp", U'&'},      {"lt", U'<'},       {"gt", U'>'},
    {"nbsp", 0},        {"iexcl", 161},     {"cent", 162},      {"pound", 163},     {"curren", 164},
    {"yen", 165},       {"brvbar", 166},    {"sect", 167},      {"uml", 168},       {"copy", 169},
    {"ordf", 170},      {"laquo", 171},     {"not", 172},       {"shy", 173},       {"reg", 174},
    {"macr", 175},      {"deg", 176},       {"plusmn", 177},    {"sup2", 178},      {"sup3", 179},
    {"acute", 180},     {"micro", 181},     {"para", 182},      {"middot", 183},    {"cedil", 184},
    {"sup1", 185},      {"ordm", 186},      {"raquo", 187},     {"frac14", 188},    {"frac12", 189},
    {"frac34", 190},    {"iquest", 191},    {"Agrave", 192},    {"Aacute", 193},    {"Acirc", 194},
    {"Atilde", 195},    {"Auml", 196},      {"Aring", 197},     {"AElig", 198},     {"Ccedil", 199},
    {"Egrave", 200},    {"Eacute", 201},    {"Ecirc", 202},     {"Euml", 203},      {"Igrave", 204},
    {"Iacute", 205},    {"Icirc", 206},     {"Iuml", 207},      {"ETH", 208},       {"Ntilde", 209},
    {"Ograve", 210},    {"Oacute", 211},    {"Ocirc", 212},     {"Otilde", 213},    {"Ouml", 214},
    {"times", 215},     {"Oslash", 216},    {"Ugrave", 217},    {"Uacute", 218},    {"Ucirc", 219},
    {"Uuml", 220},      {"Yacute", 221},    {"THORN", 222},     {"szlig", 223},     {"agrave", 224},
    {"aacute", 225},    {"acirc", 226},     {"atilde", 227},    {"auml", 228},      {"aring", 229},
    {"aelig", 230},     {"ccedil", 231},    {"egrave", 232},    {"eacute", 233},    {"ecirc", 234},
    {"euml", 235},      {"igrave", 236},    {"iacute", 237},    {"icirc", 238},     {"iuml", 239},
    {"eth", 240},       {"ntilde", 241},    {"ograve", 242},    {"oacute", 243},    {"ocirc", 244},
    {"otilde", 245},    {"ouml", 246},      {"divide", 247},    {"oslash", 248},    {"ugrave", 249},
    {"uacute", 250},    {"ucirc", 251},     {"uuml", 252},      {"yacute", 253},    {"thorn", 254},
    {"yuml", 255},      {"euro", 8364},     {"sbquo", 8218},    {"fnof", 402},      {"bdquo", 8222},
    {"hellip", 8230},   {"dagger", 8224},   {"Dagger", 8225},   {"circ", 710},      {"permil", 8240},
    {"Scaron", 352},    {"lsaquo", 8249},   {"OElig", 338},     {"Zcaron", 381},    {"lsquo", 8216},
    {"rsquo", 8217},    {"ldquo", 8220},    {"rdquo", 8221},    {"bull", 8226},     {"ndash", 8211},
    {"mdash", 8212},    {"tilde", 732},     {"trade", 8482},    {"scaron", 353},    {"rsaquo", 8250},
    {"oelig", 339},     {"zcaron", 382},    {"Yuml", 376},
};

// The same characters as decimal references, after the names: "&#39;" first, "&#8364;" last.
constexpr char32_t kTypographicCharacters[] = {338,  339,  352,  353,  376,  381,  382,  402,  710,
                                               732,  8211, 8212, 8216, 8217, 8218, 8220, 8221, 8222,
                                               8224, 8225, 8226, 8230, 8240, 8249, 8250, 8482, 8364};
// The decimal reference of this code point decodes to nothing, like "&nbsp;" in the named table,
// and the Latin-1 decimal loop starts here.
constexpr char32_t kNoBreakSpace = 160;

// Encodes one code point as UTF-8 in one, two or three bytes, which covers every character in the
// tables because all of them are below 0x10000. Example: 233 ("é") gives 0xC3 0xA9, and 8364 ("€")
// gives 0xE2 0x82 0xAC.
std::string Utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

struct TReplacement {
  std::string Reference;
  std::string Text;
};

const std::vector<TReplacement>& ReplacementTable() {
  // The table is built once, on first use; C++ makes the initialisation of a function-local static
  // thread-safe. The rows run: all named references, then "&#39;", then "&#160;" to "&#255;", then
  // the typographic characters. DecodeHtmlEntities applies them in exactly that order.
  static const std::vector<TReplacement> table = [] {
    std::vector<TReplacement> rows;
    for (const TEntity& entity : kNamedEntities)
      rows.push_back({"&" + std::string(entity.Name) + ";", entity.Character ? Utf8(entity.Character) : ""});
    auto decimal = [&rows](char32_t c) {
      rows.push_back({"&#" + std::to_string(static_cast<uint32_t>(c)) + ";", c == kNoBreakSpace ? "" : Utf8(c)});
    };
    decimal(U'\'');
    for (char32_t c = kNoBreakSpace; c <= 255; ++c) decimal(c);
    for (char32_t c : kTypographicCharacters) decimal(c);
    return rows;
  }();
  return table;
}

// Reads one dotted part as a whole number after trimming. An empty part, a part longer than nine
// characters, or a part with any non-digit gives 0. Allowing at most nine digits keeps the value
// at or below 999999999, which fits in int, so the loop cannot overflow. Example: " 12 " gives 12,
// while "3a" and "-1" give 0.
int VersionPart(std::string_view part) {
  const std::string trimmed = Trim(part);
  if (trimmed.empty() || trimmed.size() > 9) return 0;
  int value = 0;
  for (char c : trimmed) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Missing parts keep the 0 of the value-initialised array. Example: "2.1" gives {2,1,0,0}, and
// "2.x.3.4.5" gives {2,0,3,4}.
std::array<int, kVersionParts> VersionParts(std::string_view version) {
  std::array<int, kVersionParts> parts{};
  const std::vector<std::string> pieces = SplitString(version, '.');
  for (size_t i = 0; i < kVersionParts && i < pieces.size(); ++i) parts[i] = VersionPart(pieces[i]);
  return parts;
}

// An absent child yields an empty node whose text reads as "", so a missing title, text or url
// becomes an empty string rather than a failure. Trimming happens before references are decoded.
std::string ElementText(const pugi::xml_node& parent, const char* name) {
  return DecodeHtmlEntities(Trim(parent.child(name).text().get()));
}

}  // namespace

std::optional<TVersionFileDescription> ParseVersionFile(std::string_view text, std::string_view language) {
  pugi::xml_document document;
  // No parse_doctype: a DOCTYPE is skipped whole, so no entity it declares is ever defined, and
  // pugixml never reads anything but the buffer it is given.
  const unsigned options = pugi::parse_default & ~pugi::parse_doctype;
  // A buffer that is not well-formed XML, in any encoding pugixml detects, gives no description at
  // all.
  if (!document.load_buffer(text.data(), text.size(), options, pugi::encoding_auto)) return std::nullopt;
  const pugi::xml_node root = document.document_element();
  // A document with no element at all, for example one holding only comments, is refused here.
  if (!root) return std::nullopt;
  std::optional<TVersionFileDescription> found;
  // Every matching description is read and each one overwrites found, so the last match in
  // document order wins. A missing descriptions element gives an empty range and therefore no
  // result.
  for (const pugi::xml_node& description : root.child("descriptions").children()) {
    // Comments, text and other non-element children are skipped.
    if (description.type() != pugi::node_element) continue;
    if (!SameText(description.attribute("language").value(), language)) continue;
    TVersionFileDescription result;
    result.Title = ElementText(description, "title");
    result.Text = ElementText(description, "text");
    result.Url = ElementText(description, "url");
    found = std::move(result);
  }
  // The version is read only once a description was found, so a file with no description for this
  // language is refused whatever version it carries.
  if (found) {
    const pugi::xml_attribute version = root.attribute("version");
    found->Version = version ? version.value() : kNoVersion;
  }
  return found;
}

int CompareVersions(std::string_view a, std::string_view b) {
  const auto left = VersionParts(a);
  const auto right = VersionParts(b);
  for (size_t i = 0; i < kVersionParts; ++i)
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  return 0;
}

// Each row replaces every occurrence before the next row runs, so a later row can decode a
// reference that an earlier row produced: "&amp;#233;" becomes "&#233;" and then "é". The find
// check skips calling ReplaceAll when the reference does not occur.
std::string DecodeHtmlEntities(std::string_view text) {
  std::string result(text);
  for (const TReplacement& row : ReplacementTable())
    if (result.find(row.Reference) != std::string::npos) result = ReplaceAll(result, row.Reference, row.Text);
  return result;
}

}  // namespace quorvel
