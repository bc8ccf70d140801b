#include "platform/Format.h"

namespace quorvel {

std::string Format(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string result;
  result.reserve(pattern.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c != '%' || i + 1 >= pattern.size()) {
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
