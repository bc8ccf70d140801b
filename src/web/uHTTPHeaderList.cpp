/*
 * An ordered list of header fields that keeps name spelling and duplicates, with every name lookup
 * case-insensitive through SameText. Add always appends; Set and Remove collapse every spelling of
 * a name. Also provides the HTTP token-character test and a check for a token in a comma-separated
 * header value.
 */
#include "web/uHTTPHeaderList.h"

#include <algorithm>

#include "platform/Strings.h"

namespace quorvel {

void THTTPHeaderList::Add(std::string name, std::string value) {
  MakeRoom();
  fields_.emplace_back(std::move(name), std::move(value));
}

// When the list is empty, the incoming vector is taken whole; otherwise its fields are appended in
// order. Either way, the argument is left moved-from.
void THTTPHeaderList::AddAll(std::vector<TField>&& fields) {
  if (fields_.empty()) {
    fields_ = std::move(fields);
    return;
  }
  for (TField& field : fields) fields_.push_back(std::move(field));
}

// Replaces the first match in place and drops later matches. For example, [A:1, b:2, a:3] with
// Set("a", "x") becomes [A:x, b:2], so the field keeps the spelling "A" and its position.
void THTTPHeaderList::Set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const TField& f) { return SameText(f.first, name); });
  if (first == fields_.end()) {
    MakeRoom();
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  const auto next = first + 1;
  fields_.erase(std::remove_if(next, fields_.end(), [&](const TField& f) { return SameText(f.first, name); }),
                fields_.end());
}

void THTTPHeaderList::Remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const TField& f) { return SameText(f.first, name); }),
                fields_.end());
}

// The pointer is into the vector and stays valid only until the list is next changed.
const std::string* THTTPHeaderList::Find(std::string_view name) const {
  for (const auto& field : fields_)
    if (SameText(field.first, name)) return &field.second;
  return nullptr;
}

bool THTTPHeaderList::Has(std::string_view name) const { return Find(name) != nullptr; }

// Gives an empty string both for a missing field and for an empty value; Has tells the two apart.
std::string THTTPHeaderList::Value(std::string_view name) const {
  const std::string* value = Find(name);
  return value ? *value : std::string();
}

std::vector<std::string> THTTPHeaderList::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& field : fields_)
    if (SameText(field.first, name)) values.push_back(field.second);
  return values;
}

size_t THTTPHeaderList::Count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const TField& f) { return SameText(f.first, name); }));
}

// Fields are joined by CRLF, with no CRLF after the last one.
std::string THTTPHeaderList::Text() const {
  std::string text;
  for (const auto& field : fields_) {
    if (!text.empty()) text += "\r\n";
    text += field.first;
    text += ": ";
    text += field.second;
  }
  return text;
}

bool IsTokenCharacter(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // These are the non-alphanumeric tchar characters of RFC 9110.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Each comma-separated item is trimmed and compared case-insensitively, so "keep-alive, Upgrade"
// contains "upgrade".
bool HeaderHasToken(std::string_view value, std::string_view token) {
  for (const std::string& item : SplitString(value, ','))
    if (SameText(Trim(item), token)) return true;
  return false;
}

}  // namespace quorvel
