#pragma once
// An ordered list of HTTP header fields. Names compare without regard to ASCII case (RFC 9110
// 5.1); the first field of a name is its value, as a name=value list answers.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

class THTTPHeaderList {
 public:
  using TField = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Appends the fields in their order (taking over the vector when the list is empty).
  void AddAll(std::vector<TField>&& fields);
  // Replaces every field of that name by one at the place of the first (or at the end).
  void Set(std::string_view name, std::string value);
  void Remove(std::string_view name);
  void Clear() { fields_.clear(); }

  bool Has(std::string_view name) const;
  // The first field's value, "" when absent.
  std::string Value(std::string_view name) const;
  const std::string* Find(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  size_t Count(std::string_view name) const;

  const std::vector<TField>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  size_t Size() const { return fields_.size(); }
  // "Name: value" lines joined with CR LF (no final CR LF).
  std::string Text() const;

 private:
  // Room for a usual request or answer at the first field: one allocation, not five.
  static constexpr size_t kUsualFieldCount = 16;
  void MakeRoom() {
    if (fields_.capacity() == 0) fields_.reserve(kUsualFieldCount);
  }

  std::vector<TField> fields_;
};

// True when the comma-separated header value holds the token (ASCII case ignored), as
// "Connection: keep-alive, close" holds "close" (RFC 9110 7.6.1).
bool HeaderHasToken(std::string_view value, std::string_view token);
// A character a field name (a token) may hold (RFC 9110 5.6.2).
bool IsTokenCharacter(unsigned char c);

}  // namespace quorvel
