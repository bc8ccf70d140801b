/*
 * Builds one string by copying a pattern and putting each argument in place of a placeholder, in
 * order, with a single pass over the pattern.
 */
#include "platform/Format.h"

#include <algorithm>

namespace quorvel {

std::string Format(std::string_view pattern, std::initializer_list<std::string_view> args) {
  size_t size = pattern.size();
  for (std::string_view arg : args) size += arg.size();
  std::string result;
  result.reserve(size);
  auto next = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Text up to the next "%" goes over in one piece.
    const size_t percent = std::min(pattern.find('%', i), pattern.size());
    result.append(pattern, i, percent - i);
    i = percent;
    if (i >= pattern.size()) break;
    char c = pattern[i];
    // A "%" at the very end has no kind letter after it and is kept as it is.
    if (i + 1 >= pattern.size()) {
      result.push_back(c);
      continue;
    }
    char kind = pattern[i + 1];
    if (kind == '%') {
      result.push_back('%');
      ++i;
    } else if (kind == 's' || kind == 'd' || kind == 'u') {
      if (next != args.end()) result.append(*next++);
      ++i;
    } else {
      result.push_back(c);
    }
  }
  return result;
}

}  // namespace quorvel
