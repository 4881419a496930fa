// Compares a printed page with the document it was printed from, the way a
// person would look at them: both at the same size, blurred to the scale the
// eye resolves at reading distance, in CIELAB, with the CIEDE2000 difference.
#pragma once

#include <string>

#include "driver/page/png_io.h"

namespace qul::tools {

using driver::RgbImage;

// An image and its resolution across and down (pixels per inch).
struct PageView {
  const RgbImage* image = nullptr;
  double dpiX = 300;
  double dpiY = 300;
};

struct CompareOptions {
  double cellMm = 0.25;   // both pages are averaged onto a grid of this pitch
  double blurMm = 1.0;    // full width at half maximum of the Gaussian blur
  double regionMm = 10;   // side of the square regions searched for the worst
};

struct CompareResult {
  double meanDe = 0;       // mean CIEDE2000 over the document's area
  double p95De = 0;        // 95th percentile
  double maxDe = 0;
  // The square region with the highest mean difference, in mm from the top
  // left corner of the document.
  double worstXMm = 0, worstYMm = 0, worstSizeMm = 0, worstMeanDe = 0;
  int gridWidth = 0, gridHeight = 0;
  // Document | printed page | difference map, on the comparison grid
  // (difference: white 0, yellow 3, orange 6, red 12 and more).
  RgbImage sideBySide;
  std::string summary() const;  // one line with the figures
};

// The document's extent is the page compared; the printed page is laid from
// the same top left corner and what lies beyond the document is ignored.
// False with a message when an image is empty or a resolution is not
// positive.
bool comparePages(const PageView& document, const PageView& printed, const CompareOptions& options,
                  CompareResult& result, std::string& error);

// Mean CIELAB (D50) of an sRGB colour, through LittleCMS; for tests.
struct Lab {
  double L = 0, a = 0, b = 0;
};
Lab labOfSrgb(const uint8_t rgb[3]);
Lab labOfLinear(double r, double g, double b);
double deltaE2000(const Lab& x, const Lab& y);

}  // namespace qul::tools
