// Driver-side raster work for rcprint: the sample page and the ordered dither.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/colour/colour_pipeline.h"
#include "driver/page/image.h"
#include "driver/page/page_rows.h"

namespace qul::driver {

// A test page: colour and grey ramps, a colour wheel and lines of text-like
// word shapes; width and height in 300 dpi pixels.
RgbImage samplePage(int width, int height);

// Turns one device row into the planes of a print mode with an ordered
// dither. The page's rows are taken at 300 dpi and spread over the device grid
// (multiplier across, rowsPer300 down); its colours go through the colour
// pipeline as for four inks (C, M, Y, K with K taken out).
class Halftoner {
 public:
  Halftoner(const PageRows& rows, ColourPipeline& pipeline, int mode, int multiplier, int rowsPer300,
            int bytesPerRow);
  int planes() const { return planes_; }
  // Fills planes() plane rows of bytesPerRow bytes for device row r.
  void row(int r, uint8_t* out);

 private:
  void set(uint8_t* out, int plane, int x) const;
  const PageRows& rows_;
  ColourPipeline& pipeline_;
  std::vector<uint8_t> converted_;
  int convertedRow_ = -1;
  int mode_;
  int multiplier_;
  int rowsPer300_;
  int bytesPerRow_;
  int planes_;
};

}  // namespace qul::driver
