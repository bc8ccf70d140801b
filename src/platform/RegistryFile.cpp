/*
 * Reads and writes a key tree as text: a comment header, one "[path]" line per key and one
 * "name"=type:data line per value beneath it. Text in names, key paths and string data is escaped
 * as %XX, so quotes, brackets and line breaks never appear raw. SerializeRegistryFile walks the
 * tree depth first, building each key's full path, and ParseRegistryFile rebuilds the tree line by
 * line, creating keys by path and adding each value to the key of the latest key line. The
 * key-node methods and path helpers below serve both directions.
 */
#include "platform/RegistryFile.h"

#include <charconv>

#include "platform/Format.h"

namespace quorvel::platform {
namespace {

constexpr std::string_view kFileHeader =
    "; Quorvel registry store: [key path] lines, then \"name\"=string:\"text\" | dword:<decimal> | binary:<hex>\n";
constexpr std::string_view kStringPrefix = "string:";
constexpr std::string_view kDWordPrefix = "dword:";
constexpr std::string_view kBinaryPrefix = "binary:";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// Escaped bytes are those that would break the format: control bytes such as newline, DEL, the
// escape sign itself, the quote that ends a field and the brackets that mark a key line.
bool NeedsEscape(unsigned char c) { return c < 0x20 || c == 0x7F || c == '%' || c == '"' || c == '[' || c == ']'; }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lowercase digits per byte, high half first: bytes 0x0A 0xFF give "0aff".
std::string ToHex(std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex.push_back(kHexLower[c >> 4]);
    hex.push_back(kHexLower[c & 0x0F]);
  }
  return hex;
}

// Either case is read; an odd length or any non-hex digit fails the whole field, and an empty
// field gives no bytes.
std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = HexDigitValue(hex[i]);
    int low = HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

std::string QuoteEscaped(std::string_view text) { return "\"" + EscapeRegistryText(text) + "\""; }

void SerializeKey(const RegistryKeyNode& key, RegistryPath& path, std::string& out) {
  // The root gets a line only when it holds values, written as "[]"; every other key gets one even
  // when empty, so empty keys come back on parsing.
  if (!path.empty() || !key.values.empty()) out += "[" + EscapeRegistryText(JoinRegistryPath(path)) + "]\n";
  for (const RegistryValue& value : key.values) {
    out += QuoteEscaped(value.name) + "=";
    switch (value.type) {
      case RegistryDataType::DWord:
        out += std::string(kDWordPrefix) + std::to_string(value.dword);
        break;
      case RegistryDataType::Binary:
        out += std::string(kBinaryPrefix) + ToHex(value.bytes);
        break;
      // Any type other than DWord or Binary is written as a string and is read back as String.
      default:
        out += std::string(kStringPrefix) + QuoteEscaped(value.bytes);
        break;
    }
    out += "\n";
  }
  // Subkeys follow in the map's order, each name pushed onto path for its own line and popped
  // afterwards.
  for (const auto& [subName, subKey] : key.subKeys) {
    path.push_back(subKey->name);
    SerializeKey(*subKey, path, out);
    path.pop_back();
  }
}

// Reads a "..." field at the start of text; returns the unescaped content and the rest after it.
std::optional<std::pair<std::string, std::string_view>> TakeQuoted(std::string_view text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  // The first quote after the opening one ends the field, which holds because a quote inside the
  // content is always written as %22.
  size_t close = text.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  // A raw byte that needs escaping or a broken %XX makes the field fail.
  std::optional<std::string> content = UnescapeRegistryText(text.substr(1, close - 1));
  if (!content) return std::nullopt;
  return std::make_pair(std::move(*content), text.substr(close + 1));
}

std::optional<RegistryValue> ParseValueLine(std::string_view line) {
  auto name = TakeQuoted(line);
  // The name must be followed directly by '=', with no space between.
  if (!name || name->second.empty() || name->second.front() != '=') return std::nullopt;
  RegistryValue value;
  value.name = std::move(name->first);
  std::string_view data = name->second.substr(1);
  if (data.starts_with(kStringPrefix)) {
    auto text = TakeQuoted(data.substr(kStringPrefix.size()));
    // Nothing may follow the string's closing quote.
    if (!text || !text->second.empty()) return std::nullopt;
    value.type = RegistryDataType::String;
    value.bytes = std::move(text->first);
  } else if (data.starts_with(kDWordPrefix)) {
    std::string_view digits = data.substr(kDWordPrefix.size());
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value.dword);
    // The digits must fill the rest of the line: an empty field, a number too large for dword or
    // any trailing character fails.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    value.type = RegistryDataType::DWord;
  } else if (data.starts_with(kBinaryPrefix)) {
    std::optional<std::string> bytes = FromHex(data.substr(kBinaryPrefix.size()));
    if (!bytes) return std::nullopt;
    value.type = RegistryDataType::Binary;
    value.bytes = std::move(*bytes);
  } else {
    return std::nullopt;
  }
  return value;
}

}  // namespace

RegistryKeyNode* RegistryKeyNode::FindSubKey(std::string_view subKeyName) const {
  auto found = subKeys.find(subKeyName);
  return found == subKeys.end() ? nullptr : found->second.get();
}

RegistryKeyNode& RegistryKeyNode::EnsureSubKey(std::string_view subKeyName) {
  // An existing key is returned unchanged.
  if (RegistryKeyNode* existing = FindSubKey(subKeyName)) return *existing;
  auto node = std::make_unique<RegistryKeyNode>(std::string(subKeyName));
  // The reference stays valid after the node is moved into the map, because the node itself lives
  // on the heap.
  RegistryKeyNode& added = *node;
  subKeys.emplace(std::string(subKeyName), std::move(node));
  return added;
}

const RegistryValue* RegistryKeyNode::FindValue(std::string_view valueName) const {
  for (const RegistryValue& value : values)
    if (SameText(value.name, valueName)) return &value;
  return nullptr;
}

bool RegistryKeyNode::SetValue(RegistryValue value) {
  for (RegistryValue& existing : values) {
    if (!SameText(existing.name, value.name)) continue;
    // The stored name's spelling is kept, so the equality test below compares only the new data;
    // false means nothing changed.
    value.name = existing.name;
    if (existing == value) return false;
    existing = std::move(value);
    return true;
  }
  // A name not yet present is added at the end.
  values.push_back(std::move(value));
  return true;
}

bool RegistryKeyNode::RemoveValue(std::string_view valueName) {
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (SameText(it->name, valueName)) {
      // Only the first match is removed; the method returns at once since erase invalidates the
      // iterator.
      values.erase(it);
      return true;
    }
  }
  return false;
}

std::optional<RegistryPath> SplitRegistryPath(std::string_view path) {
  RegistryPath components;
  for (std::string& part : SplitString(path, '\\')) {
    if (part.empty()) continue;
    // One component longer than kMaxRegistryKeyNameLength rejects the whole path.
    if (part.size() > kMaxRegistryKeyNameLength) return std::nullopt;
    components.push_back(std::move(part));
  }
  return components;
}

std::string JoinRegistryPath(const RegistryPath& path) {
  std::string joined;
  for (const std::string& part : path) {
    // The parts A and B join to A\B; an empty path gives an empty text.
    if (!joined.empty()) joined += '\\';
    joined += part;
  }
  return joined;
}

RegistryKeyNode* FindRegistryKey(RegistryKeyNode& root, const RegistryPath& path) {
  // An empty path finds root itself.
  RegistryKeyNode* key = &root;
  for (const std::string& part : path) {
    key = key->FindSubKey(part);
    if (key == nullptr) return nullptr;
  }
  return key;
}

RegistryKeyNode& CreateRegistryKey(RegistryKeyNode& root, const RegistryPath& path, bool& created) {
  created = false;
  RegistryKeyNode* key = &root;
  for (const std::string& part : path) {
    // Looked up first so that created tells whether any component had to be made.
    RegistryKeyNode* next = key->FindSubKey(part);
    if (next == nullptr) {
      next = &key->EnsureSubKey(part);
      created = true;
    }
    key = next;
  }
  return *key;
}

bool DeleteRegistryKey(RegistryKeyNode& root, const RegistryPath& path) {
  // The root has no parent and cannot be deleted.
  if (path.empty()) return false;
  RegistryPath parentPath(path.begin(), path.end() - 1);
  RegistryKeyNode* parent = FindRegistryKey(root, parentPath);
  if (parent == nullptr) return false;
  // Erasing the map entry frees the key's whole subtree through its owning pointer.
  return parent->subKeys.erase(path.back()) > 0;
}

std::string EscapeRegistryText(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  // Example: a"b becomes a%22b, with uppercase hex digits.
  for (unsigned char c : text) {
    if (NeedsEscape(c)) {
      escaped.push_back('%');
      escaped.push_back(kHexUpper[c >> 4]);
      escaped.push_back(kHexUpper[c & 0x0F]);
    } else {
      escaped.push_back(static_cast<char>(c));
    }
  }
  return escaped;
}

std::optional<std::string> UnescapeRegistryText(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // A % needs two more characters: "%4" fails, while "%22" gives a quote.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = HexDigitValue(text[i + 1]);
      int low = HexDigitValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      plain.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (NeedsEscape(c)) {
      return std::nullopt;
    } else {
      plain.push_back(static_cast<char>(c));
    }
  }
  return plain;
}

std::string SerializeRegistryFile(const RegistryKeyNode& root) {
  std::string out(kFileHeader);
  RegistryPath path;
  SerializeKey(root, path, out);
  return out;
}

RegistryFileParseResult ParseRegistryFile(std::string_view text) {
  RegistryFileParseResult result;
  RegistryKeyNode root;
  RegistryKeyNode* current = nullptr;
  size_t lineNumber = 0;
  auto fail = [&](std::string_view reason) {
    result.error = Format("line %s: %s", {std::to_string(lineNumber), reason});
    return std::move(result);
  };
  for (std::string_view rest = text; !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline is still read; a final newline ends the loop with no empty
    // extra line.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    ++lineNumber;
    // CRLF line endings are accepted.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines and ';' comments, the header among them, are skipped but still counted.
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      // Brackets inside the path are escaped, so the final ']' is the only closing one.
      if (line.size() < 2 || line.back() != ']') return fail("malformed key line");
      std::optional<std::string> keyPath = UnescapeRegistryText(line.substr(1, line.size() - 2));
      std::optional<RegistryPath> components = keyPath ? SplitRegistryPath(*keyPath) : std::nullopt;
      if (!components) return fail("malformed key path");
      bool created = false;
      // A repeated key line returns to the existing key and adds to it.
      current = &CreateRegistryKey(root, *components, created);
      continue;
    }
    // Value lines before any key line have no key to go into.
    if (current == nullptr) return fail("value outside a key");
    std::optional<RegistryValue> value = ParseValueLine(line);
    if (!value) return fail("malformed value line");
    // A repeated value name replaces the earlier value through SetValue.
    current->SetValue(std::move(*value));
  }
  // The tree goes into the result only after every line has been read.
  result.root.emplace(std::move(root));
  return result;
}

}  // namespace quorvel::platform
