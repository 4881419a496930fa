#include "cups/raster_page.h"

#include <algorithm>
#include <utility>

namespace qul::cupsfilter {

namespace {

// cups_cspace_t values the filter reads.
constexpr unsigned kW = 0, kRgb = 1, kK = 3, kSw = 18, kSrgb = 19, kAdobeRgb = 20;

bool isGrey(unsigned space) { return space == kW || space == kSw || space == kK; }
bool isRgb(unsigned space) { return space == kRgb || space == kSrgb || space == kAdobeRgb; }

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
  } else if (f.bytesPerLine < f.width * f.bitsPerPixel / 8) {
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
  s.media = f.mediaType < 256 ? static_cast<int>(f.mediaType) : 0;
  return s;
}

namespace {

int pointsTo300(unsigned points) { return static_cast<int>((points * 300ull + 36) / 72); }

// The image on the whole page when it covers only the imageable area.
driver::RgbImage placeOnPage(const PageFormat& f, driver::RgbImage area) {
  const int pageW = pointsTo300(f.pageWidthPt), pageH = pointsTo300(f.pageLengthPt);
  if (pageW <= area.width + 2 && pageH <= area.height + 2) return area;
  if (pageW < area.width || pageH < area.height) return area;
  driver::RgbImage page = driver::RgbImage::blank(pageW, pageH);
  const int left = std::clamp(pointsTo300(f.imagingBox[0]), 0, pageW - area.width);
  const int top = f.imagingBox[3] > 0 && f.imagingBox[3] <= f.pageLengthPt
                      ? std::clamp(pointsTo300(f.pageLengthPt - f.imagingBox[3]), 0, pageH - area.height)
                      : 0;
  for (int y = 0; y < area.height; ++y) {
    std::copy(area.row(y), area.row(y) + static_cast<std::size_t>(area.width) * 3, page.row(top + y) + left * 3);
  }
  return page;
}

}  // namespace

driver::RgbImage pageImage(const PageFormat& f, const std::vector<uint8_t>& lines) {
  const int outW = std::max(1, static_cast<int>((static_cast<unsigned long long>(f.width) * 300 + f.xDpi / 2) / f.xDpi));
  const int outH = std::max(1, static_cast<int>((static_cast<unsigned long long>(f.height) * 300 + f.yDpi / 2) / f.yDpi));
  driver::RgbImage image = driver::RgbImage::blank(outW, outH);
  const bool grey = isGrey(f.colorSpace);
  const bool inverted = f.colorSpace == kK;
  const unsigned bpp = f.bitsPerPixel / 8;
  // Each output pixel averages the source pixels it covers (a box filter;
  // at 300 dpi it is one pixel).
  for (int y = 0; y < outH; ++y) {
    const unsigned y0 = static_cast<unsigned>(static_cast<unsigned long long>(y) * f.height / outH);
    const unsigned y1 = std::max(y0 + 1, static_cast<unsigned>(static_cast<unsigned long long>(y + 1) * f.height / outH));
    uint8_t* out = image.row(y);
    for (int x = 0; x < outW; ++x) {
      const unsigned x0 = static_cast<unsigned>(static_cast<unsigned long long>(x) * f.width / outW);
      const unsigned x1 = std::max(x0 + 1, static_cast<unsigned>(static_cast<unsigned long long>(x + 1) * f.width / outW));
      unsigned sum[3] = {0, 0, 0};
      for (unsigned sy = y0; sy < y1; ++sy) {
        const uint8_t* line = lines.data() + static_cast<std::size_t>(sy) * f.bytesPerLine;
        for (unsigned sx = x0; sx < x1; ++sx) {
          const uint8_t* p = line + static_cast<std::size_t>(sx) * bpp;
          for (int c = 0; c < 3; ++c) {
            const uint8_t v = grey ? p[0] : p[c];
            sum[c] += inverted ? 255u - v : v;
          }
        }
      }
      const unsigned n = (y1 - y0) * (x1 - x0);
      for (int c = 0; c < 3; ++c) out[x * 3 + c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return placeOnPage(f, std::move(image));
}

}  // namespace qul::cupsfilter
