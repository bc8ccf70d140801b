/*
 * Walks the caption once: "&x" becomes "_x", "&&" becomes one "&" and "_" is doubled, while a
 * trailing lone "&" is kept, so "A&&B_&C" gives "A&B___C".
 */
#include "platform/AccessKeys.h"

namespace quorvel::platform {

std::string GtkMnemonic(std::string_view caption) {
  std::string result;
  for (size_t i = 0; i < caption.size(); ++i) {
    char c = caption[i];
    if (c == '&' && i + 1 < caption.size()) {
      result += caption[i + 1] == '&' ? "&" : "_";
      if (caption[i + 1] == '&') ++i;
    } else if (c == '_') {
      result += "__";
    } else {
      result += c;
    }
  }
  return result;
}

}  // namespace quorvel::platform
