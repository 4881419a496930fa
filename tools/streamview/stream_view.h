// The stream viewer: reads a printer command stream as the printer would and
// rebuilds each page's printed dots per ink.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/page/png_io.h"

namespace qul::streamview {

// The inks of the heads; the photo head's groups print light cyan, light
// magenta and grey (driver/colour/ink_model.h has them in the same order).
enum Ink { kCyan, kMagenta, kYellow, kBlack, kPhoto1, kPhoto2, kPhoto3, kInkCount };
const char* inkName(int ink);

struct ViewOptions {
  int resolutionClass = -1;  // -1: worked out from the stream
  // Position units taken off colour swaths printed in direction 1 (the engine
  // moves them by 3 at O2 = 2 to register the two print directions).
  int colourForwardOffset = 0;
};

// One swath as the stream describes it.
struct SwathInfo {
  size_t offset = 0;         // of the swath command
  int head = 1;              // 1 colour, 2 black, 3 photo
  int resolutionCode = 0;
  int direction = 1;
  int bytesPerColumn = 0;
  int fill = 0;
  bool compressed = false;
  int columns = 0;
  int start = 0;             // as written
  int end = 0;
  int advanceToNext = 0;
  std::array<int, 3> dots{};  // header dot counts (÷ 64)
  int nextResolutionCode = 0;
  int nextDirection = 0;
  int nextIsSecondHead = 0;
  int nextStart = 0;
  int nextEnd = 0;
  int64_t y = 0;             // paper position (1/1200 inch) when printed
  std::vector<uint8_t> data;  // decoded columns, in position order
};

struct PageImage {
  // Page header.
  int bytesPerRow = 0;
  int modeClass = 0;
  int widthPixels = 0;
  int lastRow = 0;
  int planeDepth = 0;
  int offsetP3 = 0;          // P3 × 8 (× 16 at class 9)
  int initialOffset = 0;
  int alignD4 = 0;
  // Other page-start commands.
  int pageOption = -1;       // 0x30 or 0x31
  int mediaT1 = -1;
  int mediaT2 = -1;
  int resolutionClass = 0;   // used for the planes
  std::vector<SwathInfo> swaths;
  int64_t verticalAdvance = 0;  // total paper movement of the page
  // Rebuilt dots: print count per device pixel, rows in data rows of the
  // page's resolution (class 0: two position rows per 300 dpi row).
  int width = 0;
  int height = 0;
  std::array<std::vector<uint8_t>, kInkCount> counts;
  std::array<int64_t, kInkCount> dots{};  // prints per ink
  int64_t offPageDots = 0;
  int count(int ink, int x, int y) const {
    if (counts[ink].empty() || x < 0 || y < 0 || x >= width || y >= height) return 0;
    return counts[ink][static_cast<size_t>(y) * width + x];
  }
};

struct StreamDoc {
  int prologues = 0;          // prologue 1 and 2 pairs seen
  bool prologue3 = false;
  bool class0On = false;
  bool class0Off = false;
  bool mediaClass3 = false;
  bool jobEnd = false;
  std::vector<PageImage> pages;
};

struct ParseError {
  size_t offset = 0;
  std::string expected;
  std::string text() const;
};

// Decodes a whole stream; false with the offset and what was expected there
// when the stream is malformed. Never reads outside data.
bool parseStream(const uint8_t* data, size_t size, const ViewOptions& options, StreamDoc& out,
                 ParseError& error);

// Expands one compressed swath (columns of n bytes); false when malformed.
bool decompressColumns(const uint8_t* data, size_t size, int columns, int n, std::vector<uint8_t>& out,
                       size_t& used);

// Device pixels per inch across and down at a resolution class.
double deviceDpiX(int resolutionClass);
double deviceDpiY(int resolutionClass);

// A preview of the printed page, painted with the ink model of
// driver/colour/ink_model.h: each ink lets through its share of the light where
// its drops cover the paper (a drop spreads over its footprint along the row),
// inks on one spot multiply, and the preview's pixels mix their spots as the
// paper does (the ink model's spread of light; an eye or a comparison then
// averages the pixels in linear light). scale > 1 mixes scale pixels across
// and as many rows down as make the preview's pixels square; a pixel of 0.1
// to 0.2 mm (scale 4 at 600 dpi) is about as far as the paper spreads light.
struct Preview {
  driver::RgbImage image;
  double dpiX = 0;
  double dpiY = 0;
};
Preview renderPreview(const PageImage& page, int scale);

bool writePng(const PageImage& page, const std::string& path, int scale, std::string& error);

// Writes each ink with dots as a PBM bitmap into dir, adding the paths to
// files; false with a message when a file cannot be written.
bool writePlanes(const PageImage& page, const std::string& dir, int pageNumber, std::vector<std::string>& files,
                 std::string& error);

}  // namespace qul::streamview
