#pragma once
// The error box of the start-up checks: OK only, captions from the catalogue when one is given
// (it is not loaded yet when the catalogue itself is what failed).
#include <string>

namespace quorvel {

class TLangMessages;

void ShowStartupError(const TLangMessages* messages, const std::string& text);

}  // namespace quorvel
