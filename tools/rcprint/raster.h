// Driver-side raster work for rcprint: images, the sample page, colour
// separation and halftoning into the planes of a print mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qul::rcprint {

// An RGB image, 8 bits per channel, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* pixel(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

bool readPng(const std::string& path, Image& out, std::string& error);
bool writePng(const std::string& path, const Image& image, std::string& error);

// A test page: colour and grey ramps, a colour wheel and lines of text-like
// word shapes; width and height in 300 dpi pixels.
Image samplePage(int width, int height);

// Ink amounts (0..255) of one pixel.
struct Inks {
  uint8_t c, m, y, k;
};
Inks separate(const uint8_t* rgb);

// Turns one device row into the planes of a print mode. The image is taken at
// 300 dpi and spread over the device grid (multiplier across, rowsPer300 down).
class Halftoner {
 public:
  Halftoner(const Image& image, int mode, int multiplier, int rowsPer300, int bytesPerRow);
  int planes() const { return planes_; }
  int deviceRows() const { return image_.height * rowsPer300_; }
  // Fills planes() plane rows of bytesPerRow bytes for device row r.
  void row(int r, uint8_t* out) const;

 private:
  void set(uint8_t* out, int plane, int x) const;
  const Image& image_;
  int mode_;
  int multiplier_;
  int rowsPer300_;
  int bytesPerRow_;
  int planes_;
};

}  // namespace qul::rcprint
