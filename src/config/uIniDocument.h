#pragma once
// The parsed form of an INI file such as http.ini. Reading rules:
// - every line is trimmed; empty lines and lines starting with ";" are skipped (no end-of-line
//   comments exist);
// - "[name]" starts a section (blanks inside the brackets are dropped); lines before the first
//   section are ignored;
// - "name=value" splits at the first "=", both sides trimmed; a line without "=" is no key and
//   only shows up in whole-section reads;
// - section and key names compare without regard to letter case; the first occurrence of a key
//   in a section wins, and only the lines under the first header of a section count.
// Values are kept as written: no quotes are removed and no ##NAME## variable is expanded.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Strings.h"

namespace quorvel {

class TIniDocument {
 public:
  using Entry = std::pair<std::string, std::string>;

  static TIniDocument Parse(std::string_view text);
  // An empty document when the file does not exist; throws std::runtime_error when it exists but
  // cannot be read. UTF-8 and Windows-1252 files are both accepted.
  static TIniDocument LoadFile(const std::string& path);
  // Like LoadFile, but tells a missing file apart from an empty one.
  static std::optional<TIniDocument> LoadExistingFile(const std::string& path);

  bool HasSection(std::string_view section) const;
  // The value of the first occurrence of key; nullopt when the section or key is absent. A key
  // written with nothing after "=" gives "".
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  // Every line of the section in file order as name=value; a line without "=" has an empty name
  // and the whole line as its value.
  std::vector<Entry> SectionEntries(std::string_view section) const;
  // Names of the section's key lines in file order, repeated names included.
  std::vector<std::string> KeyNames(std::string_view section) const;
  // Values of every key named prefix + "." + anything (letter case ignored), in file order.
  std::vector<std::string> MultiValues(std::string_view section, std::string_view prefix) const;
  // Section names in file order, each once.
  std::vector<std::string> SectionNames() const;
  // prefix0, prefix1, ... up to the first number whose section does not exist.
  std::vector<std::string> NumberedSections(std::string_view prefix) const;

 private:
  struct Line {
    std::string name;
    std::string value;
    bool isKey = false;
  };
  struct Section {
    std::string name;
    std::vector<Line> lines;
    std::map<std::string, size_t, NoCaseLess> firstKeyLine;
  };

  const Section* FindSection(std::string_view section) const;

  std::vector<Section> sections_;
  std::map<std::string, size_t, NoCaseLess> sectionIndex_;
};

}  // namespace quorvel
