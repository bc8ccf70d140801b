#include "app/uStartupDialogs.h"

#include "app/uLangMessages.h"
#include "platform/Dialogs.h"

namespace quorvel {

void ShowStartupError(const TLangMessages* messages, const std::string& text) {
  platform::MessageBoxRequest request;
  request.kind = platform::DialogKind::Error;
  request.text = text;
  request.stayOnTop = true;
  std::string caption = messages ? messages->GetMessageDef("dialog_button_ok", "OK") : "OK";
  request.buttons.push_back({platform::DialogButton::OK, caption, true});
  platform::CurrentDialogProvider()->ShowMessageBox(request);
}

}  // namespace quorvel
