/*
 * Each call takes the recursive lock and scans the vector linearly. Table order is insertion
 * order, and there is at most one entry per name because Set appends only when no case-insensitive
 * match exists.
 */
#include "config/uVariableList.h"

#include "platform/Strings.h"

namespace quorvel {

void TVariableList::Set(std::string_view name, std::string_view value) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (SameText(it->first, name)) {
      if (value.empty())
        entries_.erase(it);
      else
        it->second = value;
      return;
    }
  }
  // New names go to the end, and an empty value for an unknown name adds nothing. No stored value
  // is ever empty, so when Value returns "" the name is absent.
  if (!value.empty()) entries_.emplace_back(name, value);
}

std::optional<std::string> TVariableList::Get(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : entries_)
    if (SameText(key, name)) return value;
  return std::nullopt;
}

std::string TVariableList::Value(std::string_view name) const { return Get(name).value_or(""); }

int TVariableList::IndexOf(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < entries_.size(); ++i)
    if (SameText(entries_[i].first, name)) return static_cast<int>(i);
  return -1;
}

void TVariableList::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

size_t TVariableList::Count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<TVariableList::Entry> TVariableList::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void TVariableList::ForEach(const std::function<void(const std::string&, const std::string&)>& visit) const {
  std::lock_guard lock(mutex_);
  // The lock is recursive, so visit may call Get or Value on this table from the same thread
  // without deadlocking.
  for (const auto& [key, value] : entries_) visit(key, value);
}

}  // namespace quorvel
