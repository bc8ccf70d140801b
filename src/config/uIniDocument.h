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
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Strings.h"

namespace quorvel {

// What the readers asked of a document and what they could not use. Only a configuration check
// attaches one (see TIniDocument::AttachAudit); the program itself reads without.
struct TIniReadAudit {
  struct BadValue {
    std::string section;
    std::string key;
    std::string value;
    std::string problem;  // "is not a whole number; the default 80 is used"
  };
  std::set<std::string, NoCaseLess> sections;          // looked for, found or not
  std::set<std::string, NoCaseLess> keys;              // "section]key"
  std::set<std::string, NoCaseLess> prefixes;          // "section]prefix."
  std::set<std::string, NoCaseLess> wholeSections;     // read line by line: every name counts
  std::set<std::string, NoCaseLess> numberedPrefixes;  // "CGI" of [CGI0], [CGI1], ...
  std::vector<BadValue> badValues;

  void NoteKey(std::string_view section, std::string_view key);
  void NotePrefix(std::string_view section, std::string_view prefix);
  void NoteBadValue(std::string_view section, std::string_view key, std::string_view value, std::string problem);
  bool KnowsKey(std::string_view section, std::string_view key) const;
  // The keys asked for in section, as the readers spelled them.
  std::vector<std::string> KeysOf(std::string_view section) const;
};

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

  // Where things stand in the file, for messages that point at a line (1 = the first line).
  struct KeyLine {
    std::string section;
    std::string name;
    std::string value;
    int line = 0;
  };
  // Every key line of every section in file order, repeated names included.
  std::vector<KeyLine> AllKeyLines() const;
  int SectionLine(std::string_view section) const;  // 0 when absent
  int KeyLineNumber(std::string_view section, std::string_view key) const;  // 0 when absent
  // Headers of a section seen before: their lines are not read. Name and line of each.
  const std::vector<std::pair<std::string, int>>& RepeatedSections() const { return repeatedSections_; }

  // From now on every lookup is noted in audit (nullptr stops it). The audit must outlive the
  // reads; the document is then used by one thread only.
  void AttachAudit(TIniReadAudit* audit) const { audit_ = audit; }
  TIniReadAudit* Audit() const { return audit_; }

 private:
  struct Line {
    std::string name;
    std::string value;
    bool isKey = false;
    int number = 0;
  };
  struct Section {
    std::string name;
    int number = 0;
    std::vector<Line> lines;
    std::map<std::string, size_t, NoCaseLess> firstKeyLine;
  };

  const Section* FindSection(std::string_view section) const;

  std::vector<Section> sections_;
  std::map<std::string, size_t, NoCaseLess> sectionIndex_;
  std::vector<std::pair<std::string, int>> repeatedSections_;
  mutable TIniReadAudit* audit_ = nullptr;
};

}  // namespace quorvel
