/*
 * Keeps name/value pairs in a vector guarded by a mutex and seeded from environ. Every accessor
 * takes the lock and works on entries_. Snapshot's strings feed an EnvironmentBlock, whose pointer
 * array is what a child's exec call receives.
 */
#include "platform/ProcessEnvironment.h"

#include <algorithm>

extern char** environ;

namespace quorvel::platform {

ProcessEnvironment& ProcessEnvironment::Instance() {
  // A function-local static, built from environ on the first call; C++ makes its initialization
  // thread-safe.
  static ProcessEnvironment instance(environ);
  return instance;
}

ProcessEnvironment::ProcessEnvironment(char** initial) {
  for (char** entry = initial; entry && *entry; ++entry) {
    std::string_view text(*entry);
    size_t eq = text.find('=');
    // Entries without '=' or with an empty name are skipped; a repeated name keeps its first
    // position and takes the later value through Set.
    if (eq == std::string_view::npos || eq == 0) continue;
    Set(text.substr(0, eq), text.substr(eq + 1));
  }
}

std::optional<std::string> ProcessEnvironment::Get(std::string_view name) const {
  std::lock_guard lock(mutex_);
  // Linear search by exact comparison; the value is returned as a copy, so it stays usable after
  // the lock is released.
  for (const auto& [key, value] : entries_)
    if (key == name) return value;
  return std::nullopt;
}

void ProcessEnvironment::Set(std::string_view name, std::string_view value) {
  // Empty names and names containing '=' are ignored, because a "NAME=value" string could not be
  // split back into them.
  if (name.empty() || name.find('=') != std::string_view::npos) return;
  std::lock_guard lock(mutex_);
  for (auto& [key, existing] : entries_) {
    if (key == name) {
      existing = value;
      return;
    }
  }
  entries_.emplace_back(name, value);
}

void ProcessEnvironment::Remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == name; });
}

std::vector<std::pair<std::string, std::string>> ProcessEnvironment::Entries() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so callers can read it without holding it.
  return entries_;
}

std::vector<std::string> ProcessEnvironment::Snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  result.reserve(entries_.size());
  for (const auto& [key, value] : entries_) result.push_back(key + "=" + value);
  return result;
}

EnvironmentBlock::EnvironmentBlock(std::vector<std::string> entries) : entries_(std::move(entries)) {
  pointers_.reserve(entries_.size() + 1);
  // Each pointer aims into a string owned by entries_, which is not changed after this, so the
  // pointers stay valid while the block lives; the final nullptr ends the array as exec expects.
  for (auto& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

}  // namespace quorvel::platform
