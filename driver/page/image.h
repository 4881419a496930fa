// A document image as the driver takes it: 8-bit RGB rows at 300 dpi (with
// the 16-bit samples and the embedded colour profile of the source, when it
// had them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qul::driver {

// An RGB image, rows top to bottom. rgb always holds 8 bits per sample; when
// the source had 16-bit samples rgb16 holds them too, so that the colour
// conversion can use the full depth.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  std::vector<uint16_t> rgb16;      // empty unless the source had 16-bit samples
  std::vector<uint8_t> iccProfile;  // the embedded profile (iCCP), if any
  bool greyProfile = false;         // the profile describes grey: the samples are R = G = B

  const uint8_t* row(int y) const { return rgb.data() + static_cast<std::size_t>(y) * width * 3; }
  uint8_t* row(int y) { return rgb.data() + static_cast<std::size_t>(y) * width * 3; }
  const uint8_t* pixel(int x, int y) const { return row(y) + static_cast<std::size_t>(x) * 3; }
  // A white image of that size.
  static RgbImage blank(int width, int height) {
    RgbImage img;
    img.width = width;
    img.height = height;
    img.rgb.assign(static_cast<std::size_t>(width) * height * 3, 255);
    return img;
  }
};

}  // namespace qul::driver
