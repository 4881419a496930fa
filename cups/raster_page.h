// The raster filter's reading of a CUPS page header: which pages it takes,
// the print settings a page asks for, and how its raster lies on the page
// (the driver takes the rows from there).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/page/image.h"
#include "driver/page/page_printer.h"
#include "driver/page/raster_input.h"

namespace qul::cupsfilter {

// What the filter needs of a page header (cups_page_header2_t).
struct PageFormat {
  unsigned width = 0, height = 0;   // pixels
  unsigned xDpi = 300, yDpi = 300;
  unsigned bitsPerColor = 8, bitsPerPixel = 24, bytesPerLine = 0;
  unsigned colorSpace = 1;          // cups_cspace_t
  unsigned colorOrder = 0;          // 0: chunky
  unsigned mediaType = 0;           // cupsMediaType
  unsigned pageWidthPt = 0, pageLengthPt = 0;   // PageSize, in points
  unsigned imagingBox[4] = {};      // ImagingBoundingBox: left, bottom, right, top, in points
};

// Whether the filter can read such pages; if not, why.
bool supported(const PageFormat& format, std::string& why);

// The print settings the page asks for.
driver::PrintSettings settingsFor(const PageFormat& format);

// The rows of the page as the driver takes them: a raster of the imageable
// area only is placed where that area lies on the page, with white around
// it, so that the printed page keeps its margins.
driver::RasterFormat rasterFormat(const PageFormat& format);

// The 300 dpi page the driver makes of the raster lines (format.height lines
// of format.bytesPerLine bytes, one after the other).
driver::RgbImage pageImage(const PageFormat& format, const std::vector<uint8_t>& lines);

}  // namespace qul::cupsfilter
