// Printing an image into a command stream in one call: the driver's side of
// rcprint as a library, for the program, the colour chart and the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/page/image.h"

namespace qul::driver {

struct PrintSettings {
  int resolution = 2, cartridges = 4, quality = 1, o1 = 1, o2 = 0, media = 0, align = 8;
  bool fine = false, keepBlack = false, raw = false, threshold = false;
};

struct PrintReport {
  int pageWidth = 0;   // 300 dpi pixels
  int printMode = 0;
  int dpi = 0;
  int rows = 0;
  bool diffusion = true;
  int32_t inkUsage[6] = {};
};

// Writes bytes of the command stream as they come.
using StreamSink = std::function<bool(const uint8_t* bytes, std::size_t count)>;
// Called with the rows done so far and the total.
using RowProgress = std::function<void(int done, int total)>;

// Prints the image through the colour pipeline, the halftoner and the
// engine. Returns 0, or 1 when the engine or the halftoner refused, 2 when
// the colour pipeline could not be built or the sink failed; error says why.
int printImage(const driver::RgbImage& image, const PrintSettings& settings, const StreamSink& sink,
               PrintReport& report, std::string& error, const RowProgress& progress = {});

}  // namespace qul::driver
