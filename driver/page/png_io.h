// PNG reading and writing over libpng: documents with their colour profile
// in, previews and planes out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/page/image.h"

namespace qul::driver {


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

}  // namespace qul::driver
