/*
 * Turns a CUPS page header into what the driver needs: supported() decides whether the filter can
 * take the page at all, settingsFor() picks the resolution selector, cartridge count and media,
 * and rasterFormat() describes the pixels and, when the raster covers only the imageable area,
 * where it sits on the page in 300 dpi pixels. The filter calls supported() before the other two.
 * pageImage() runs a whole page through the driver's raster input and copies the resulting rows
 * into an RGB image.
 */
#include "cups/raster_page.h"

#include <algorithm>
#include <utility>

namespace qul::cupsfilter {

namespace {

// cups_cspace_t values the filter reads.
constexpr unsigned kW = 0, kRgb = 1, kK = 3, kSw = 18, kSrgb = 19, kAdobeRgb = 20;

bool isGrey(unsigned space) { return space == kW || space == kSw || space == kK; }
bool isRgb(unsigned space) { return space == kRgb || space == kSrgb || space == kAdobeRgb; }

// Thresholds on the larger dpi: for example 1200 gives 3, 2399 also gives 3, and anything below
// 600 gives 0.
int selectorForDpi(unsigned dpi) {
  if (dpi >= 4800) return 6;
  if (dpi >= 2400) return 5;
  if (dpi >= 1200) return 3;
  if (dpi >= 600) return 2;
  return 0;
}

}  // namespace

bool supported(const PageFormat& f, std::string& why) {
  if (f.width == 0 || f.height == 0) {
    why = "the page has no pixels";
  } else if (f.bitsPerColor != 8) {
    why = "the page has " + std::to_string(f.bitsPerColor) + " bits per colour (8 are needed)";
  } else if (f.colorOrder != 0) {
    why = "the page is not chunky (colour order " + std::to_string(f.colorOrder) + ")";
  } else if (isGrey(f.colorSpace) ? f.bitsPerPixel != 8 : !isRgb(f.colorSpace) || f.bitsPerPixel != 24) {
    why = "the colour space " + std::to_string(f.colorSpace) + " with " + std::to_string(f.bitsPerPixel) +
          " bits per pixel is not grey or RGB";
  } else if (f.xDpi < 75 || f.yDpi < 75 || f.xDpi > 4800 || f.yDpi > 4800) {
    why = "the resolution " + std::to_string(f.xDpi) + "x" + std::to_string(f.yDpi) + " dpi is out of range";
  } else if (f.width > 20ull * f.xDpi || f.height > 40ull * f.yDpi) {
    why = "the page of " + std::to_string(f.width) + "x" + std::to_string(f.height) + " pixels at " +
          std::to_string(f.xDpi) + "x" + std::to_string(f.yDpi) + " dpi is larger than 20 x 40 inches";
  } else if (f.bytesPerLine < static_cast<unsigned long long>(f.width) * f.bitsPerPixel / 8) {
    why = "a line has fewer bytes than pixels";
  } else {
    return true;
  }
  return false;
}

driver::PrintSettings settingsFor(const PageFormat& f) {
  driver::PrintSettings s;
  s.resolution = selectorForDpi(std::max(f.xDpi, f.yDpi));
  s.cartridges = isGrey(f.colorSpace) ? 1 : 4;
  // Media types of 256 and above fall back to 0.
  s.media = f.mediaType < 256 ? static_cast<int>(f.mediaType) : 0;
  return s;
}

namespace {

// Rounds to the nearest pixel, since 36 is half of 72: 612 pt gives (183600 + 36) / 72 = 2550.
int pointsTo300(unsigned points) { return static_cast<int>((points * 300ull + 36) / 72); }

}  // namespace

driver::RasterFormat rasterFormat(const PageFormat& f) {
  driver::RasterFormat r;
  r.width = static_cast<int>(f.width);
  r.height = static_cast<int>(f.height);
  r.xDpi = static_cast<int>(f.xDpi);
  r.yDpi = static_cast<int>(f.yDpi);
  r.pixels = f.colorSpace == kK ? driver::RasterPixels::Black8
             : isGrey(f.colorSpace) ? driver::RasterPixels::Grey8
                                    : driver::RasterPixels::Rgb8;
  // A raster of the imageable area only goes where that area lies on the page.
  const int areaW = r.scaledWidth(), areaH = r.scaledHeight();
  const int pageW = pointsTo300(f.pageWidthPt), pageH = pointsTo300(f.pageLengthPt);
  // A page within 2 pixels of the raster is taken as the raster itself, so no placement is set.
  if (pageW <= areaW + 2 && pageH <= areaH + 2) return r;
  // This check keeps pageW - areaW and pageH - areaH non-negative, so the clamp bounds below are
  // ordered.
  if (pageW < areaW || pageH < areaH) return r;
  r.pageWidth = pageW;
  r.pageHeight = pageH;
  r.left = std::clamp(pointsTo300(f.imagingBox[0]), 0, pageW - areaW);
  // The box is measured up from the bottom edge, so the top offset is the page length less the box
  // top: 792 - 774 = 18 pt gives 75 pixels.
  r.top = f.imagingBox[3] > 0 && f.imagingBox[3] <= f.pageLengthPt
              ? std::clamp(pointsTo300(f.pageLengthPt - f.imagingBox[3]), 0, pageH - areaH)
              : 0;
  return r;
}

driver::RgbImage pageImage(const PageFormat& f, const std::vector<uint8_t>& lines) {
  const driver::RasterFormat format = rasterFormat(f);
  driver::PageRows rows;
  driver::RasterInput input;
  input.start(format, rows);
  // Lines lie one after another, each bytesPerLine long.
  for (unsigned y = 0; y < f.height; ++y) input.addRow(lines.data() + static_cast<std::size_t>(y) * f.bytesPerLine);
  input.finish();
  driver::RgbImage image = driver::RgbImage::blank(rows.width(), rows.height());
  for (int y = 0; y < rows.height(); ++y)
    std::copy(rows.rgb(y), rows.rgb(y) + static_cast<std::size_t>(rows.width()) * 3, image.row(y));
  return image;
}

}  // namespace qul::cupsfilter
