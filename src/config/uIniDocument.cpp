/*
 * Parses INI text into sections kept in file order, with a case-insensitive name index and a
 * first-key map per section. Every lookup that uses FindSection also records what was asked in an
 * attached TIniReadAudit. The audit stores names as "section]key", so one case-insensitive set
 * covers both parts. File line numbers are kept for each section and key so messages can point at
 * them.
 */
#include "config/uIniDocument.h"

#include "platform/TextEncoding.h"

namespace quorvel {
namespace {

// Splits at CR LF, LF or a lone CR, as files from either system may mix them.
std::vector<std::string_view> SplitLines(std::string_view text) {
  // For example, "a\r\nb\rc\n" gives "a", "b", "c". A final line break adds no empty line, but
  // "a\n\nb" keeps the empty middle line so line numbers stay right.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    // A CR directly followed by LF is one line end, not two.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Called on a trimmed line. "[]" also counts as a header and opens a section with an empty name.
bool IsSectionHeader(std::string_view line) { return line.size() >= 2 && line.front() == '[' && line.back() == ']'; }

constexpr char kKeySeparator = ']';  // cannot be part of a section name

// For example, section "Main" and key "Port" give "Main]Port".
std::string AuditName(std::string_view section, std::string_view key) {
  return std::string(section) + kKeySeparator + std::string(key);
}

}  // namespace

// The section is also recorded as looked for.
void TIniReadAudit::NoteKey(std::string_view section, std::string_view key) {
  sections.emplace(section);
  keys.insert(AuditName(section, key));
}

void TIniReadAudit::NotePrefix(std::string_view section, std::string_view prefix) {
  sections.emplace(section);
  prefixes.insert(AuditName(section, prefix));
}

void TIniReadAudit::NoteBadValue(std::string_view section, std::string_view key, std::string_view value,
                                 std::string problem) {
  badValues.push_back(BadValue{std::string(section), std::string(key), std::string(value), std::move(problem)});
}

bool TIniReadAudit::KnowsKey(std::string_view section, std::string_view key) const {
  // A section read as a whole makes every key in it known.
  if (wholeSections.contains(section) || keys.contains(AuditName(section, key))) return true;
  // Prefix entries of one section follow "section]" in the set's order, so the scan starts there
  // and stops at the first entry of another section. For example, the entry "Cron]Job." makes key
  // "job.7" known.
  for (auto it = prefixes.lower_bound(AuditName(section, "")); it != prefixes.end(); ++it) {
    std::string_view entry = *it;
    if (!StartsWithNoCase(entry, AuditName(section, ""))) break;
    if (StartsWithNoCase(key, entry.substr(section.size() + 1))) return true;
  }
  return false;
}

std::vector<std::string> TIniReadAudit::KeysOf(std::string_view section) const {
  std::vector<std::string> names;
  const std::string start = AuditName(section, "");
  for (auto it = keys.lower_bound(start); it != keys.end() && StartsWithNoCase(*it, start); ++it)
    names.push_back(it->substr(start.size()));
  return names;
}

TIniDocument TIniDocument::Parse(std::string_view text) {
  TIniDocument document;
  Section* current = nullptr;
  int number = 0;
  for (std::string_view rawLine : SplitLines(text)) {
    // Counts every split line, including skipped and blank ones, so numbers match the file's
    // 1-based lines.
    ++number;
    std::string line = Trim(rawLine);
    if (line.empty() || line.front() == ';') continue;
    if (IsSectionHeader(line)) {
      std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
      // A repeated header opens nothing: its lines are dropped so the first copy stays whole.
      if (document.sectionIndex_.contains(name)) {
        // current becomes null, so the following key lines are dropped until a new header appears.
        document.repeatedSections_.emplace_back(name, number);
        current = nullptr;
        continue;
      }
      document.sectionIndex_.emplace(name, document.sections_.size());
      document.sections_.push_back(Section{name, number, {}, {}});
      // Taken after push_back, because adding a later section may move the vector's elements.
      current = &document.sections_.back();
      continue;
    }
    // Lines before the first header, or under a repeated header, are dropped.
    if (current == nullptr) continue;
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      current->lines.push_back(Line{"", line, false, number});
      continue;
    }
    // The split is at the first "=", so "a = b = c" gives the name "a" and the value "b = c".
    Line key{Trim(std::string_view(line).substr(0, equals)), Trim(std::string_view(line).substr(equals + 1)), true, number};
    // emplace leaves an existing entry alone, so Get returns the first occurrence. lines keeps
    // every occurrence for KeyNames and AllKeyLines.
    current->firstKeyLine.emplace(key.name, current->lines.size());  // keeps the first occurrence
    current->lines.push_back(std::move(key));
  }
  return document;
}

TIniDocument TIniDocument::LoadFile(const std::string& path) {
  std::optional<TIniDocument> document = LoadExistingFile(path);
  return document ? std::move(*document) : TIniDocument{};
}

std::optional<TIniDocument> TIniDocument::LoadExistingFile(const std::string& path) {
  std::optional<std::string> text = platform::ReadTextFile(path);
  if (!text) return std::nullopt;
  return Parse(*text);
}

const TIniDocument::Section* TIniDocument::FindSection(std::string_view section) const {
  // Recorded even when the section is absent.
  if (audit_ != nullptr) audit_->sections.emplace(section);
  auto found = sectionIndex_.find(section);
  return found == sectionIndex_.end() ? nullptr : &sections_[found->second];
}

bool TIniDocument::HasSection(std::string_view section) const { return FindSection(section) != nullptr; }

std::optional<std::string> TIniDocument::Get(std::string_view section, std::string_view key) const {
  // Noted before the lookup, so keys of missing sections are recorded too.
  if (audit_ != nullptr) audit_->NoteKey(section, key);
  const Section* found = FindSection(section);
  if (found == nullptr) return std::nullopt;
  auto line = found->firstKeyLine.find(key);
  if (line == found->firstKeyLine.end()) return std::nullopt;
  return found->lines[line->second].value;
}

std::vector<TIniDocument::Entry> TIniDocument::SectionEntries(std::string_view section) const {
  // Marks the whole section, so KnowsKey then accepts any key in it.
  if (audit_ != nullptr) audit_->wholeSections.emplace(section);
  std::vector<Entry> entries;
  if (const Section* found = FindSection(section))
    for (const Line& line : found->lines) entries.emplace_back(line.name, line.value);
  return entries;
}

std::vector<std::string> TIniDocument::KeyNames(std::string_view section) const {
  if (audit_ != nullptr) audit_->wholeSections.emplace(section);
  std::vector<std::string> names;
  if (const Section* found = FindSection(section))
    for (const Line& line : found->lines)
      if (line.isKey) names.push_back(line.name);
  return names;
}

std::vector<std::string> TIniDocument::MultiValues(std::string_view section, std::string_view prefix) const {
  std::vector<std::string> values;
  const std::string dottedPrefix = std::string(prefix) + ".";
  // The audit stores the dotted prefix, for example "Header." for prefix "Header", which matches
  // "header.x".
  if (audit_ != nullptr) audit_->NotePrefix(section, dottedPrefix);
  if (const Section* found = FindSection(section))
    for (const Line& line : found->lines)
      if (line.isKey && StartsWithNoCase(line.name, dottedPrefix)) values.push_back(line.value);
  return values;
}

std::vector<std::string> TIniDocument::SectionNames() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const Section& section : sections_) names.push_back(section.name);
  return names;
}

std::vector<std::string> TIniDocument::NumberedSections(std::string_view prefix) const {
  if (audit_ != nullptr) audit_->numberedPrefixes.emplace(prefix);
  std::vector<std::string> names;
  // Stops at the first gap: with CGI0, CGI1 and CGI3 present, only CGI0 and CGI1 are returned, in
  // the file's spelling. The failing probe is also recorded in the audit.
  for (size_t counter = 0;; ++counter) {
    std::string name = std::string(prefix) + std::to_string(counter);
    const Section* found = FindSection(name);
    if (found == nullptr) break;
    names.push_back(found->name);
  }
  return names;
}

std::vector<TIniDocument::KeyLine> TIniDocument::AllKeyLines() const {
  std::vector<KeyLine> keys;
  for (const Section& section : sections_)
    for (const Line& line : section.lines)
      if (line.isKey) keys.push_back(KeyLine{section.name, line.name, line.value, line.number});
  return keys;
}

// This and KeyLineNumber use the index directly rather than FindSection, so they leave the audit
// untouched.
int TIniDocument::SectionLine(std::string_view section) const {
  auto found = sectionIndex_.find(section);
  return found == sectionIndex_.end() ? 0 : sections_[found->second].number;
}

int TIniDocument::KeyLineNumber(std::string_view section, std::string_view key) const {
  auto found = sectionIndex_.find(section);
  if (found == sectionIndex_.end()) return 0;
  const Section& where = sections_[found->second];
  auto line = where.firstKeyLine.find(key);
  return line == where.firstKeyLine.end() ? 0 : where.lines[line->second].number;
}

}  // namespace quorvel
