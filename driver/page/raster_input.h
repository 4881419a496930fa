// Raster rows of any resolution onto the driver's 300 dpi grid: each 300 dpi
// pixel averages the source pixels it covers (a box filter; at 300 dpi it is
// one pixel), and the raster is laid where it lies on the page, with white
// around it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/page/page_rows.h"

namespace qul::driver {

enum class RasterPixels {
  Rgb8,    // R, G, B bytes
  Grey8,   // one byte, 0 black, 255 white
  Black8,  // one byte of black ink, 255 full ink
};

// The rows a caller hands to the page printer.
struct RasterFormat {
  int width = 0, height = 0;      // pixels of the raster
  int xDpi = 300, yDpi = 300;
  RasterPixels pixels = RasterPixels::Rgb8;
  // The page in 300 dpi pixels and where the raster's top left corner lies
  // on it; a page size of 0 is the raster's own size at 300 dpi.
  int pageWidth = 0, pageHeight = 0, left = 0, top = 0;
  // The source's colour profile (empty: sRGB), and whether it describes grey.
  std::vector<uint8_t> iccProfile;
  bool greyProfile = false;

  int bytesPerPixel() const { return pixels == RasterPixels::Rgb8 ? 3 : 1; }
  // The raster's size at 300 dpi (at least one pixel each way).
  int scaledWidth() const;
  int scaledHeight() const;
  int outputWidth() const { return pageWidth > 0 ? pageWidth : scaledWidth(); }
  int outputHeight() const { return pageHeight > 0 ? pageHeight : scaledHeight(); }
  // Whether the driver can take such rows; if not, why.
  bool valid(std::string& why) const;
};

class RasterInput {
 public:
  // Page rows go to `rows`, started for the page of the format.
  void start(const RasterFormat& format, PageRows& rows);
  // One raster row (format.width pixels); the page rows it completes are
  // appended.
  void addRow(const uint8_t* pixels);
  // Rows taken so far.
  int rowsTaken() const { return taken_; }
  // Fills the rest of the page (rows the raster did not cover) with white.
  void finish();

 private:
  void emitBlankUntil(int pageRow);
  void emitScaledRow();

  RasterFormat f_;
  PageRows* rows_ = nullptr;
  int outW_ = 0, outH_ = 0;     // the raster at 300 dpi
  int taken_ = 0;               // raster rows taken
  int scaledRow_ = 0;           // next scaled row to complete
  std::vector<uint32_t> sums_;  // per scaled pixel and channel, the rows of the scaled row so far
  std::vector<int> x0_, x1_;    // source columns each scaled pixel covers
};

}  // namespace qul::driver
