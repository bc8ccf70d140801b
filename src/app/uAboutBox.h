#pragma once
// The about box: the project's picture in a borderless window centred on the screen and kept
// above the others, with the mask colour cut out of its shape. A click on the picture, Escape or
// Enter closes it.
#include <string>

#include "config/uIniValues.h"
#include "platform/SplashWindow.h"

namespace quorvel {

class TAboutBox {
 public:
  // pictureFile: [Main] AboutBox expanded; a missing file shows the built-in picture.
  // maskColor: [Main] MaskColor, kNoColor for none.
  bool Show(const std::string& pictureFile, TColor maskColor, const std::string& productName);
  // Shows and waits until the box is closed. Without a display nothing is shown.
  void ShowModal(const std::string& pictureFile, TColor maskColor, const std::string& productName);
  bool Visible() const { return Image.Visible(); }
  void Close() { Image.Close(); }

  platform::PictureWindow Image;
};

}  // namespace quorvel
