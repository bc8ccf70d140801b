#pragma once
// Our captions mark their access key the Windows way ("&Yes"); GTK wants "_Yes".
#include <string>
#include <string_view>

namespace quorvel::platform {

// "&Yes" -> "_Yes", "&&" -> "&", "_" -> "__".
std::string GtkMnemonic(std::string_view caption);

}  // namespace quorvel::platform
