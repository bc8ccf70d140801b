#pragma once
// The registry store's in-memory tree and its text file format (pure logic, no I/O).
//
// One file holds one root key. It is line-based text:
//
//   ; comment lines start with ";" (blank lines are ignored too)
//   [Software\Veltrane\Quorvel]          a key, by its full path below the root ("[]" is the root)
//   "DestinationDir"=string:"/home/u/x"  a value of the key named by the last [..] line
//   "Starts"=dword:17                    32-bit value, unsigned decimal
//   "Time"=binary:00a0fe                 raw bytes, two lower-case hex digits per byte
//   ""=string:"text"                     the empty name is the key's default value
//
// Inside [..] and "..", the bytes below 0x20, 0x7F, '%', '"', '[' and ']' are written as %XX
// (two upper-case hex digits), so any byte string survives; every other byte stands for itself.
// Every key is written, parents before children, so empty keys survive as well.
// Names compare without regard to ASCII letter case and keep the case they were created with.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Strings.h"

namespace quorvel::platform {

enum class RegistryDataType { None, String, DWord, Binary };

struct RegistryValue {
  std::string name;
  RegistryDataType type = RegistryDataType::String;
  std::string bytes;   // String and Binary data
  uint32_t dword = 0;  // DWord data

  bool operator==(const RegistryValue&) const = default;
};

class RegistryKeyNode {
 public:
  RegistryKeyNode() = default;
  explicit RegistryKeyNode(std::string keyName) : name(std::move(keyName)) {}
  RegistryKeyNode(const RegistryKeyNode&) = delete;
  RegistryKeyNode& operator=(const RegistryKeyNode&) = delete;
  RegistryKeyNode(RegistryKeyNode&&) = default;
  RegistryKeyNode& operator=(RegistryKeyNode&&) = default;

  std::string name;
  // Sub-keys in case-insensitive order, which is also the order of enumeration.
  std::map<std::string, std::unique_ptr<RegistryKeyNode>, NoCaseLess> subKeys;
  // Values in the order they were first written.
  std::vector<RegistryValue> values;

  RegistryKeyNode* FindSubKey(std::string_view subKeyName) const;
  RegistryKeyNode& EnsureSubKey(std::string_view subKeyName);
  const RegistryValue* FindValue(std::string_view valueName) const;
  // Stores the value (replacing one of the same name, whose spelling is kept); false when the
  // stored value was already identical.
  bool SetValue(RegistryValue value);
  bool RemoveValue(std::string_view valueName);
};

using RegistryPath = std::vector<std::string>;

// Longest key name component the store accepts.
inline constexpr size_t kMaxRegistryKeyNameLength = 255;

// Splits "\Software\Vendor\App" (leading, trailing and doubled "\" ignored) into its components;
// nullopt when a component is longer than kMaxRegistryKeyNameLength.
std::optional<RegistryPath> SplitRegistryPath(std::string_view path);
std::string JoinRegistryPath(const RegistryPath& path);

RegistryKeyNode* FindRegistryKey(RegistryKeyNode& root, const RegistryPath& path);
// Finds or creates the key and its missing parents; the flag tells whether anything was created.
RegistryKeyNode& CreateRegistryKey(RegistryKeyNode& root, const RegistryPath& path, bool& created);
// Removes the key with its whole subtree; false when it does not exist or path is the root itself.
bool DeleteRegistryKey(RegistryKeyNode& root, const RegistryPath& path);

std::string SerializeRegistryFile(const RegistryKeyNode& root);

struct RegistryFileParseResult {
  std::optional<RegistryKeyNode> root;  // nullopt when the text is not a valid store file
  std::string error;                    // "line N: reason" when root is nullopt
};
RegistryFileParseResult ParseRegistryFile(std::string_view text);

std::string EscapeRegistryText(std::string_view text);
std::optional<std::string> UnescapeRegistryText(std::string_view text);

}  // namespace quorvel::platform
