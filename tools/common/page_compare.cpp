/*
 * Measures how far a printed page image differs in colour from the document image. Both are
 * resampled by area onto one grid of square cells, sized from the document's physical size, and
 * drawn side by side. They are then blurred, converted to CIELAB through one shared lcms
 * transform, and compared cell by cell with CIEDE2000. The result holds the mean, the 95th
 * percentile and the maximum difference, a heat-map third panel, and the square region with the
 * largest summed difference, found with a summed-area table. Standalone helpers expose the same
 * Lab conversion and dE2000 for single colours.
 */
#include "tools/common/page_compare.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "driver/colour/ink_model.h"

namespace qul::tools {

namespace {

constexpr double kMmPerInch = 25.4;

// Linear-light planes on the comparison grid.
struct Grid {
  int w = 0, h = 0;
  std::vector<float> px;  // 3 per cell
  // Cells are row-major with three interleaved channels; there is no bounds check, so x must be in
  // 0..w-1 and y in 0..h-1.
  float* at(int x, int y) { return &px[(static_cast<std::size_t>(y) * w + x) * 3]; }
};

// The cells one pixel of a row (or column) overlaps and the share of the
// pixel's extent in each: pixel i spans [i, i + 1) / dpi inches.
struct Span {
  int cell;
  double share;
};
std::vector<std::vector<Span>> pixelSpans(int pixels, double dpi, double cellMm, int cells) {
  std::vector<std::vector<Span>> spans(pixels);
  const double pixelMm = kMmPerInch / dpi;
  for (int i = 0; i < pixels; ++i) {
    const double from = i * pixelMm, to = from + pixelMm;
    // Starts at the cell holding the pixel's start and walks right while cells still begin before
    // its end. Example: at 300 dpi a pixel is 0.0847 mm, so with 0.5 mm cells pixel 5 spans
    // 0.423..0.508 mm and gives a share of about 0.91 to cell 0 and 0.09 to cell 1.
    for (int c = static_cast<int>(from / cellMm); c < cells && c * cellMm < to; ++c) {
      const double overlap = std::min(to, (c + 1) * cellMm) - std::max(from, c * cellMm);
      // A pixel that ends exactly on a cell edge yields a zero overlap, which is skipped, so a
      // pixel lying fully inside the grid has shares summing to 1.
      if (overlap > 0) spans[i].push_back({c, overlap / pixelMm});
    }
  }
  return spans;
}

// Averages an image onto the grid in linear light, each pixel shared among
// the cells it overlaps by area (a pixel counted whole in the cell of its
// centre would move edges by up to half a pixel); cells it does not reach
// stay paper white.
Grid resample(const PageView& v, int w, int h, double cellMm) {
  Grid g;
  g.w = w;
  g.h = h;
  std::vector<double> sum(static_cast<std::size_t>(w) * h * 3, 0.0);
  std::vector<double> weight(static_cast<std::size_t>(w) * h, 0.0);
  const RgbImage& img = *v.image;
  const auto columns = pixelSpans(img.width, v.dpiX, cellMm, w);
  const auto rows = pixelSpans(img.height, v.dpiY, cellMm, h);
  std::vector<double> rowSum(static_cast<std::size_t>(w) * 3), rowWeight(w);
  for (int y = 0; y < img.height; ++y) {
    // Rows come in increasing position, so the first row that reaches no cell means every later
    // row also lies past the grid.
    if (rows[y].empty()) break;
    std::fill(rowSum.begin(), rowSum.end(), 0.0);
    std::fill(rowWeight.begin(), rowWeight.end(), 0.0);
    const uint8_t* row = img.row(y);
    for (int x = 0; x < img.width; ++x)
      for (const Span& s : columns[x]) {
        // Each image row is first summed into columns in linear light and then spread over the
        // grid rows it overlaps, so a pixel's weight in a cell is its column share times its row
        // share.
        for (int ch = 0; ch < 3; ++ch) rowSum[s.cell * 3 + ch] += s.share * driver::decodeSrgb8(row[x * 3 + ch]);
        rowWeight[s.cell] += s.share;
      }
    for (const Span& r : rows[y]) {
      const std::size_t base = static_cast<std::size_t>(r.cell) * w;
      for (int x = 0; x < w; ++x) {
        for (int ch = 0; ch < 3; ++ch) sum[(base + x) * 3 + ch] += r.share * rowSum[x * 3 + ch];
        weight[base + x] += r.share * rowWeight[x];
      }
    }
  }
  g.px.resize(sum.size());
  for (std::size_t c = 0; c < weight.size(); ++c)
    for (int ch = 0; ch < 3; ++ch)
      g.px[c * 3 + ch] = weight[c] > 0 ? static_cast<float>(sum[c * 3 + ch] / weight[c]) : 1.0f;
  return g;
}

// Separable Gaussian blur, edges extended.
void blur(Grid& g, double sigmaCells) {
  // Below 0.3 cells the outer taps are nearly zero, so the grid is left as it is.
  if (sigmaCells < 0.3) return;
  // The radius is 3 sigma rounded up: sigma 1.2 gives r = 4 and 9 taps. They are normalised to sum
  // 1 so flat areas keep their value.
  const int r = static_cast<int>(std::ceil(3 * sigmaCells));
  std::vector<float> k(2 * r + 1);
  double total = 0;
  for (int i = -r; i <= r; ++i) total += k[i + r] = static_cast<float>(std::exp(-0.5 * i * i / (sigmaCells * sigmaCells)));
  for (float& v : k) v = static_cast<float>(v / total);
  std::vector<float> tmp(g.px.size());
  for (int y = 0; y < g.h; ++y)
    for (int x = 0; x < g.w; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        float s = 0;
        // A horizontal pass into tmp, then a vertical pass back into g; clamping the index repeats
        // the edge cells.
        for (int i = -r; i <= r; ++i) s += k[i + r] * g.at(std::clamp(x + i, 0, g.w - 1), y)[ch];
        tmp[(static_cast<std::size_t>(y) * g.w + x) * 3 + ch] = s;
      }
  for (int y = 0; y < g.h; ++y)
    for (int x = 0; x < g.w; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        float s = 0;
        for (int i = -r; i <= r; ++i) s += k[i + r] * tmp[(static_cast<std::size_t>(std::clamp(y + i, 0, g.h - 1)) * g.w + x) * 3 + ch];
        g.at(x, y)[ch] = s;
      }
}

// sRGB (float, encoded) to CIELAB D50.
class LabConverter {
 public:
  LabConverter() {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    // The transform takes encoded float sRGB in 0..1 and gives Lab doubles; the profiles can be
    // closed once it exists.
    t_ = cmsCreateTransform(srgb, TYPE_RGB_FLT, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC,
                            cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
    cmsCloseProfile(srgb);
    cmsCloseProfile(lab);
  }
  ~LabConverter() {
    if (t_) cmsDeleteTransform(t_);
  }
  LabConverter(const LabConverter&) = delete;
  LabConverter& operator=(const LabConverter&) = delete;
  bool ok() const { return t_ != nullptr; }
  // Linear cells to CIELAB.
  void convert(const float* linear, std::size_t n, std::vector<cmsCIELab>& out) const {
    std::vector<float> enc(n * 3);
    // Grid values are linear light, so they are clamped to 0..1 and re-encoded before the sRGB
    // transform.
    for (std::size_t i = 0; i < n * 3; ++i) enc[i] = static_cast<float>(driver::linearToSrgb(std::clamp<double>(linear[i], 0, 1)));
    out.resize(n);
    cmsDoTransform(t_, enc.data(), out.data(), static_cast<cmsUInt32Number>(n));
  }

 private:
  cmsHTRANSFORM t_ = nullptr;
};

const LabConverter& converter() {
  // A single transform is built on first use and shared by every caller; comparePages checks ok()
  // before converting.
  static const LabConverter c;
  return c;
}

void heat(double de, uint8_t* rgb) {
  struct Stop {
    double de;
    int r, g, b;
  };
  static constexpr Stop kStops[] = {{0, 255, 255, 255}, {3, 255, 240, 120}, {6, 255, 160, 40},
                                    {12, 220, 30, 30},  {24, 90, 0, 60}};
  // Finds the first stop at or above de and interpolates from the stop before it; values past the
  // last stop keep its colour because f clamps to 1. Example: de 9 lies between the 6 and 12
  // stops, so f = 0.5.
  const Stop* hi = kStops + 1;
  while (hi < std::end(kStops) - 1 && de > hi->de) ++hi;
  const Stop* lo = hi - 1;
  const double f = std::clamp((de - lo->de) / (hi->de - lo->de), 0.0, 1.0);
  rgb[0] = static_cast<uint8_t>(lo->r + (hi->r - lo->r) * f);
  rgb[1] = static_cast<uint8_t>(lo->g + (hi->g - lo->g) * f);
  rgb[2] = static_cast<uint8_t>(lo->b + (hi->b - lo->b) * f);
}

}  // namespace

std::string CompareResult::summary() const {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "mean dE2000 %.2f, 95th percentile %.2f, max %.1f; worst %.0f mm region at x %.0f mm, y %.0f mm "
                "(mean %.2f)",
                meanDe, p95De, maxDe, worstSizeMm, worstXMm, worstYMm, worstMeanDe);
  return buf;
}

bool comparePages(const PageView& document, const PageView& printed, const CompareOptions& options,
                  CompareResult& result, std::string& error) {
  // Both images must be non-empty with a positive dpi; the !(x > 0) form also rejects NaN.
  for (const PageView* v : {&document, &printed}) {
    if (v->image == nullptr || v->image->width <= 0 || v->image->height <= 0) {
      error = "an image to compare is empty";
      return false;
    }
    if (!(v->dpiX > 0) || !(v->dpiY > 0)) {
      error = "the resolution of an image must be above 0";
      return false;
    }
  }
  if (!(options.cellMm > 0) || !(options.blurMm >= 0) || !(options.regionMm > 0)) {
    error = "the comparison grid, blur and region sizes must be above 0";
    return false;
  }
  if (!converter().ok()) {
    error = "the colour engine cannot convert sRGB to CIELAB";
    return false;
  }
  // The grid comes from the document alone, rounded down to whole cells: 2480 px at 300 dpi is
  // 209.97 mm, so 1 mm cells give w = 209. The printed image is mapped onto the same cells by its
  // own dpi.
  const double widthMm = document.image->width / document.dpiX * kMmPerInch;
  const double heightMm = document.image->height / document.dpiY * kMmPerInch;
  const int w = std::max(1, static_cast<int>(widthMm / options.cellMm));
  const int h = std::max(1, static_cast<int>(heightMm / options.cellMm));
  Grid doc = resample(document, w, h, options.cellMm);
  Grid out = resample(printed, w, h, options.cellMm);

  // The side-by-side picture shows the pages before the blur.
  RgbImage& pic = result.sideBySide;
  const int gap = 8;
  // Three panels of w cells each (document, printed and heat map), separated by gap columns, with
  // one pixel per cell.
  pic = RgbImage::blank(3 * w + 2 * gap, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        pic.row(y)[x * 3 + ch] = driver::encodeSrgb8(doc.at(x, y)[ch]);
        pic.row(y)[(w + gap + x) * 3 + ch] = driver::encodeSrgb8(out.at(x, y)[ch]);
      }
  // Paints mid-grey stripes into each gap, starting at its first column.
  for (int y = 0; y < h; ++y)
    for (int x : {w, w + 1, 2 * w + gap, 2 * w + gap + 1})
      for (int g = 0; g < gap - 2; ++g) {
        uint8_t* p = pic.row(y) + static_cast<std::size_t>(x + g) * 3;
        p[0] = p[1] = p[2] = 128;
      }

  // blurMm is taken as a full width at half maximum: dividing by 2.3548 gives sigma in mm and then
  // in cells, so a 2 mm blur on 0.5 mm cells gives sigma ≈ 1.70.
  const double sigma = options.blurMm / 2.3548 / options.cellMm;
  blur(doc, sigma);
  blur(out, sigma);
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::vector<cmsCIELab> labDoc, labOut;
  converter().convert(doc.px.data(), n, labDoc);
  converter().convert(out.px.data(), n, labOut);
  std::vector<double> de(n);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    de[i] = cmsCIE2000DeltaE(&labDoc[i], &labOut[i], 1, 1, 1);
    sum += de[i];
  }
  result.gridWidth = w;
  result.gridHeight = h;
  result.meanDe = sum / n;
  std::vector<double> sorted = de;
  // The nearest-rank index of the 95th percentile: n = 62073 gives ceil(58969.35) - 1 = 58969. The
  // min keeps it inside the array.
  const std::size_t k95 = std::min(n - 1, static_cast<std::size_t>(std::ceil(0.95 * n)) - 1);
  // Partially sorts a copy, because de must keep grid order for the heat map and the region
  // search.
  std::nth_element(sorted.begin(), sorted.begin() + k95, sorted.end());
  result.p95De = sorted[k95];
  result.maxDe = *std::max_element(de.begin(), de.end());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) heat(de[static_cast<std::size_t>(y) * w + x], pic.row(y) + (2 * (w + gap) + x) * 3);

  // The worst region, by a summed-area table.
  const int r = std::clamp(static_cast<int>(options.regionMm / options.cellMm), 1, std::min(w, h));
  // A table with an extra zero row and column, where entry (y+1, x+1) sums de over cells 0..x and
  // 0..y, so each r×r box sum takes four lookups.
  std::vector<double> sat(static_cast<std::size_t>(w + 1) * (h + 1), 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      sat[(y + 1) * (w + 1) + x + 1] = de[static_cast<std::size_t>(y) * w + x] + sat[y * (w + 1) + x + 1] +
                                       sat[(y + 1) * (w + 1) + x] - sat[y * (w + 1) + x];
  double worst = -1;
  for (int y = 0; y + r <= h; ++y)
    for (int x = 0; x + r <= w; ++x) {
      const double s = sat[(y + r) * (w + 1) + x + r] - sat[y * (w + 1) + x + r] - sat[(y + r) * (w + 1) + x] +
                       sat[y * (w + 1) + x];
      // Strict > keeps the first maximum in row order. Since every box sum is at least 0, starting
      // worst at -1 means some position is always recorded.
      if (s > worst) {
        worst = s;
        // The reported position is the region's top-left corner, in mm from the grid origin.
        result.worstXMm = x * options.cellMm;
        result.worstYMm = y * options.cellMm;
      }
    }
  result.worstSizeMm = r * options.cellMm;
  result.worstMeanDe = worst / (static_cast<double>(r) * r);
  return true;
}

// Converts one linear RGB triple through the shared transform, clamped to 0..1 like the grid
// cells.
Lab labOfLinear(double r, double g, double b) {
  const float lin[3] = {static_cast<float>(r), static_cast<float>(g), static_cast<float>(b)};
  std::vector<cmsCIELab> out;
  converter().convert(lin, 1, out);
  return {out[0].L, out[0].a, out[0].b};
}

// The 8-bit sRGB is decoded to linear first, because labOfLinear re-encodes it.
Lab labOfSrgb(const uint8_t rgb[3]) { return labOfLinear(driver::decodeSrgb8(rgb[0]), driver::decodeSrgb8(rgb[1]), driver::decodeSrgb8(rgb[2])); }

double deltaE2000(const Lab& x, const Lab& y) {
  const cmsCIELab a{x.L, x.a, x.b}, b{y.L, y.a, y.b};
  return cmsCIE2000DeltaE(&a, &b, 1, 1, 1);
}

}  // namespace qul::tools
