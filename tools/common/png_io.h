// PNG reading and writing for the rendering tools, over libpng.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qul::tools {

// An RGB image, rows top to bottom. rgb always holds 8 bits per sample; when
// the file had 16-bit samples rgb16 holds them too, so that the colour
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
  static RgbImage blank(int width, int height);
};

// What a caller accepts; checked against the size the file declares before
// anything is allocated for the pixels.
struct PngLimits {
  uint32_t maxWidth = 65535;
  uint32_t maxHeight = 65535;
  uint64_t maxPixels = uint64_t{1} << 28;
};

// Reads any PNG (grey, palette, RGB, with or without alpha, 1 to 16 bits) as
// RGB; transparency is laid over white. On failure returns false with a
// message that names the file and the fault. A file whose declared size is
// beyond the limits, or far beyond what its compressed data can hold, is
// refused before the pixels are allocated.
bool readPng(const std::string& path, RgbImage& out, std::string& error, const PngLimits& limits = {});

// Reads only the size a PNG declares; false with a message when the file
// cannot be opened or is not a PNG.
bool readPngSize(const std::string& path, int& width, int& height, std::string& error);

// Writes one PNG row by row into an open file.
class PngRowWriter {
 public:
  enum class Kind {
    Dots,  // 1 bit per pixel, bit set = a dot; written black on white
    Rgb,   // 8-bit RGB
  };
  PngRowWriter() = default;
  ~PngRowWriter();
  PngRowWriter(const PngRowWriter&) = delete;
  PngRowWriter& operator=(const PngRowWriter&) = delete;

  // Takes over file (closed by finish() or the destructor).
  bool start(std::FILE* file, int width, int height, Kind kind, std::string& error);
  bool writeRow(const uint8_t* row, std::string& error);
  bool finish(std::string& error);

 private:
  void release();
  std::FILE* file_ = nullptr;
  void* png_ = nullptr;   // png_structp
  void* info_ = nullptr;  // png_infop
  Kind kind_ = Kind::Dots;
  int width_ = 0;
  std::vector<uint8_t> scratch_;
  std::string fault_;  // libpng's message of the last failed call
};

// A whole 8-bit RGB image to a path.
bool writeRgbPng(const std::string& path, const RgbImage& image, std::string& error);

}  // namespace qul::tools
