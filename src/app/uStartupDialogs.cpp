/*
 * Shows a text in an error box with one OK button, passing the catalogue through when one is
 * given.
 */
#include "app/uStartupDialogs.h"

#include "services/core/uQuorvelUtily.h"

namespace quorvel {

void ShowStartupError(const TLangMessages* messages, const std::string& text) {
  LocalizedMessageDlg(text, TMsgDlgType::Error, {TMsgDlgBtn::OK}, "", "OK", messages);
}

}  // namespace quorvel
