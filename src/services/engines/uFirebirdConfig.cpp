/*
 * Reads Firebird configuration text as lines of "Name = value", rewrites it with one setting
 * changed, or reads one setting, and applies such edits to files on disk. ParseLines splits the
 * text and tags each active setting with its trimmed name. The three text functions all work on
 * that parse. The two file helpers read, change and rewrite a whole file, and any exception they
 * meet is swallowed.
 */
#include "services/engines/uFirebirdConfig.h"

#include <fstream>
#include <optional>
#include <vector>

#include "platform/Strings.h"
#include "platform/TextEncoding.h"

namespace quorvel {
namespace {

struct TConfLine {
  std::string text;
  std::optional<std::string> name;  // set for a line with a name and a value, not commented
};

std::vector<TConfLine> ParseLines(const std::string& text) {
  std::vector<TConfLine> lines;
  std::vector<std::string> parts = SplitString(text, '\n');
  // The text's last line end leaves an empty last part, which is no line.
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  for (std::string& part : parts) {
    if (!part.empty() && part.back() == '\r') part.pop_back();
    TConfLine line{part, std::nullopt};
    const size_t equals = part.find('=');
    // A setting needs "=" neither first nor last and a line not starting with "#". Example: "
    // Port = 3050" gives name "Port"; "Port=" has no value and is never matched.
    if (equals != std::string::npos && equals > 0 && equals + 1 < part.size() && part[0] != '#') {
      std::string name = Trim(part.substr(0, equals));
      // Catches " # Port=1": the first character is a space, but the trimmed name starts with "#".
      if (!name.empty() && name[0] != '#') {
        // Only the name is trimmed, so "  Port = 3050" is rewritten as "Port= 3050".
        line.text = name + "=" + part.substr(equals + 1);
        line.name = name;
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

const TConfLine* FindActive(const std::vector<TConfLine>& lines, const std::string& name) {
  for (const TConfLine& line : lines)
    if (line.name && SameText(*line.name, name)) return &line;
  return nullptr;
}

}  // namespace

std::string FirebirdConfWithSetting(const std::string& text, const std::string& name, const std::string& value) {
  std::vector<TConfLine> lines = ParseLines(text);
  bool set = false;
  // Only the first match is replaced, and FindActive also returns the first, so reading and
  // writing agree on duplicates.
  for (TConfLine& line : lines)
    if (!set && line.name && SameText(*line.name, name)) {
      line.text = *line.name + "=" + value;
      set = true;
    }
  if (!set) lines.push_back({name + "=" + value, name});
  std::string result;
  for (const TConfLine& line : lines) result += line.text + "\n";
  return result;
}

bool FirebirdConfSets(const std::string& text, const std::string& name) {
  return FindActive(ParseLines(text), name) != nullptr;
}

std::string FirebirdConfValue(const std::string& text, const std::string& name) {
  const std::vector<TConfLine> lines = ParseLines(text);
  const TConfLine* line = FindActive(lines, name);
  // The trimmed name holds no "=", so the first one is the separator; "Port= 3050" gives "3050".
  return line ? Trim(line->text.substr(line->text.find('=') + 1)) : "";
}

void SetRemoteServicePort(const std::string& file, int port) {
  try {
    // A missing file reads as empty, so the port becomes the new file's only line.
    const std::string text = platform::ReadTextFile(file).value_or("");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << FirebirdConfWithSetting(text, "RemoteServicePort", std::to_string(port));
  } catch (const std::exception&) {
    // The server then says what it misses.
  }
}

void ExpandFileVariables(const std::string& file, const std::function<std::string(const std::string&)>& expand) {
  try {
    std::optional<std::string> text = platform::ReadTextFile(file);
    // Unlike SetRemoteServicePort, a missing file is not created.
    if (!text) return;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << expand(*text);
  } catch (const std::exception&) {
    // As above.
  }
}

}  // namespace quorvel
