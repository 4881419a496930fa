// PNG reading and row-by-row writing for the tool, over libpng.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace imgplanes {

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes per pixel, rows top to bottom
  const uint8_t* row(int y) const { return rgb.data() + static_cast<std::size_t>(y) * width * 3; }
};

// Reads any PNG as 8-bit RGB; transparency is laid over white. On failure
// returns false with a message that names the file and the fault.
bool readPng(const std::string& path, RgbImage& out, std::string& error);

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

// A whole RGB image to a path (for the sample images).
bool writeRgbPng(const std::string& path, const RgbImage& image, std::string& error);

}  // namespace imgplanes
