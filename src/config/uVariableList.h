#pragma once
// The program-wide name=value table behind ##NAME## expansion. Names compare without regard to
// letter case; setting an existing name replaces its value in place, setting the empty value
// removes the entry. Readers (any thread) and writers (main thread) share one lock.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

class TVariableList {
 public:
  using Entry = std::pair<std::string, std::string>;

  void Set(std::string_view name, std::string_view value);
  std::optional<std::string> Get(std::string_view name) const;
  // The value, or "" for a name that is not in the table.
  std::string Value(std::string_view name) const;
  int IndexOf(std::string_view name) const;
  void Clear();
  size_t Count() const;
  std::vector<Entry> Entries() const;
  // Calls visit for every entry in table order while holding the lock.
  void ForEach(const std::function<void(const std::string&, const std::string&)>& visit) const;

 private:
  mutable std::recursive_mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace quorvel
