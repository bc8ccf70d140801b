/*
 * Turns the about box's settings into picture window options and shows the window, returning at
 * once from Show or, through ShowModal, only once the box is closed.
 */
#include "app/uAboutBox.h"

namespace quorvel {

bool TAboutBox::Show(const std::string& pictureFile, TColor maskColor, const std::string& productName) {
  platform::PictureWindowOptions options;
  options.pictureFile = pictureFile;
  // Without a mask colour the option stays unset.
  if (maskColor != kNoColor) options.maskColor = static_cast<uint32_t>(maskColor);
  options.builtInCaption = productName;
  options.splash = false;
  options.closeOnClickOrKey = true;
  return Image.Show(options);
}

void TAboutBox::ShowModal(const std::string& pictureFile, TColor maskColor, const std::string& productName) {
  if (Show(pictureFile, maskColor, productName)) Image.RunModal();
}

}  // namespace quorvel
