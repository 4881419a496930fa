/*
 * Builds a fixed chart of 22 flat patches (11 greys from white to black, then 11 colours) in a
 * six-column grid at 300 dpi. It prints the chart through driver::printImage into an in-memory
 * stream, decodes that stream with the stream viewer and renders a preview of about 150 dpi. Each
 * patch's middle is then averaged in linear light and turned into Lab. runChart sets each
 * measurement against the Lab of the patch's own sRGB value, and chartTable formats the result.
 * patchImage and printPatches must use the same kGap, kColumns and kPatch layout, or the measured
 * areas miss the printed patches.
 */
#include "tools/rcprint/chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "driver/colour/ink_model.h"
#include "tools/streamview/stream_view.h"

namespace qul::rcprint {

namespace {

// A patch is 8 mm square and is measured over its middle 6 mm, about what a
// colour instrument's aperture takes in: at 300 dpi the photo modes' dots are
// coarse enough that a 2.4 mm square of a flat grey reads a* and b* up to 3
// apart depending on where on the page it lies.
constexpr int kPatch = 96;    // 300 dpi pixels
// This is the space between patches and around the border, about 1 mm at 300 dpi.
constexpr int kGap = 12;
// With six patches per row, the 22 chart patches fill four rows.
constexpr int kColumns = 6;
// 96 − 2·12 = 72 pixels, the middle 6 mm.
constexpr int kInset = 12;    // pixels left out at each side when measuring

// atan2 gives −180..180 degrees; for a* = b* = 0 it gives 0.
double hueOf(const tools::Lab& l) { return std::atan2(l.b, l.a) * 180.0 / M_PI; }

double hueDifference(double a, double b) {
  // The difference wraps the short way round: hues 170 and −170 give 20, not 340.
  double d = std::fabs(a - b);
  return d > 180 ? 360 - d : d;
}

}  // namespace

const std::vector<ChartPatch>& chartPatches() {
  // The list is built once, on the first call, and the same vector is returned after that; the
  // greys come first, at indices 0..10.
  static const std::vector<ChartPatch> kPatches = [] {
    std::vector<ChartPatch> p;
    for (int i = 0; i <= 10; ++i) {
      // i = 0 gives 255 ("grey 0%", white), i = 3 gives lround(178.5) = 179 ("grey 30%"), and i =
      // 10 gives 0.
      const auto v = static_cast<uint8_t>(std::lround(255 * (10 - i) / 10.0));
      p.push_back({"grey " + std::to_string(10 * i) + "%", {v, v, v}, true});
    }
    const ChartPatch colours[] = {
        {"red", {255, 0, 0}, false},           {"green", {0, 255, 0}, false},
        {"blue", {0, 0, 255}, false},          {"cyan", {0, 255, 255}, false},
        {"magenta", {255, 0, 255}, false},     {"yellow", {255, 255, 0}, false},
        {"navy", {20, 40, 120}, false},        {"light skin", {230, 185, 160}, false},
        {"dark skin", {140, 90, 60}, false},   {"dark blue", {20, 30, 80}, false},
        {"pastel", {200, 225, 250}, false},
    };
    // The colours are flagged non-grey, so runChart computes a hue shift for them.
    p.insert(p.end(), std::begin(colours), std::end(colours));
    return p;
  }();
  return kPatches;
}

driver::RgbImage patchImage(const std::vector<ChartPatch>& patches) {
  const int rows = (static_cast<int>(patches.size()) + kColumns - 1) / kColumns;
  // For 22 patches this is 6·108 + 12 = 660 by 4·108 + 12 = 444 pixels; the gaps keep whatever
  // blank() fills in.
  driver::RgbImage img = driver::RgbImage::blank(kColumns * (kPatch + kGap) + kGap, rows * (kPatch + kGap) + kGap);
  for (size_t i = 0; i < patches.size(); ++i) {
    const int x0 = kGap + static_cast<int>(i % kColumns) * (kPatch + kGap);
    const int y0 = kGap + static_cast<int>(i / kColumns) * (kPatch + kGap);
    for (int y = y0; y < y0 + kPatch; ++y)
      for (int x = x0; x < x0 + kPatch; ++x) std::copy(patches[i].rgb, patches[i].rgb + 3, img.row(y) + x * 3);
  }
  return img;
}

driver::RgbImage chartImage() { return patchImage(chartPatches()); }

std::vector<std::pair<std::string, driver::PrintSettings>> colourModes() {
  struct M {
    const char* label;
    int resolution, cartridges, quality;
  };
  static constexpr M kModes[] = {
      {"mode 12 (colour + black), 600 dpi", 2, 4, 1},  {"mode 14 (colour + black, two planes), 600 dpi", 2, 4, 2},
      {"mode 11 (colour only), 600 dpi", 2, 3, 1},     {"mode 13 (colour only, two planes), 600 dpi", 2, 3, 2},
      {"mode 20 (colour + photo), 600 dpi", 2, 6, 2},  {"mode 12 (colour + black), 300 dpi", 0, 4, 1},
      {"mode 11 (colour only), 300 dpi", 0, 3, 1},     {"mode 15 (colour + photo), 300 dpi", 0, 6, 1},
      {"mode 12 (colour + black), 1200 dpi", 3, 4, 1}, {"mode 11 (colour only), 1200 dpi", 3, 3, 1},
      {"mode 15 (colour + photo), 1200 dpi", 3, 6, 1},
  };
  std::vector<std::pair<std::string, driver::PrintSettings>> out;
  for (const M& m : kModes) {
    driver::PrintSettings s;
    s.resolution = m.resolution;
    s.cartridges = m.cartridges;
    s.quality = m.quality;
    out.push_back({m.label, s});
  }
  return out;
}

bool printPatches(const std::vector<ChartPatch>& patches, const driver::PrintSettings& settings, PrintedPatches& out,
                  std::string& error) {
  out.image = patchImage(patches);
  std::vector<uint8_t> stream;
  driver::PrintReport report;
  // The sink always returns true, so the whole stream ends up in memory for parsing.
  const auto write = [&stream](const uint8_t* b, std::size_t n) {
    stream.insert(stream.end(), b, b + n);
    return true;
  };
  if (driver::printImage(out.image, settings, write, report, error) != 0) return false;
  streamview::StreamDoc doc;
  streamview::ParseError perr;
  // Exactly one page is required, because only page 0 is rendered and measured.
  if (!streamview::parseStream(stream.data(), stream.size(), {}, doc, perr) || doc.pages.size() != 1) {
    error = "the printed patches do not decode: " + perr.text();
    return false;
  }
  // Preview pixels of about 150 dpi: the scale at which the paper mixes dots.
  const int scale = std::max(1, static_cast<int>(std::lround(streamview::deviceDpiX(doc.pages[0].resolutionClass) / 150)));
  // The scale is the device dpi over 150, at least 1: 600 dpi gives 4, and 300 dpi gives 2.
  const streamview::Preview preview = streamview::renderPreview(doc.pages[0], scale);
  out.preview = preview.image;
  out.previewDpiX = preview.dpiX;
  out.previewDpiY = preview.dpiY;
  out.printMode = report.printMode;
  out.printed.clear();
  for (size_t i = 0; i < patches.size(); ++i) {
    const int x0 = kGap + static_cast<int>(i % kColumns) * (kPatch + kGap) + kInset;
    const int y0 = kGap + static_cast<int>(i / kColumns) * (kPatch + kGap) + kInset;
    const int size = kPatch - 2 * kInset;
    // The patch's area on the preview.
    const int px0 = static_cast<int>(x0 * preview.dpiX / 300), px1 = static_cast<int>((x0 + size) * preview.dpiX / 300);
    const int py0 = static_cast<int>(y0 * preview.dpiY / 300), py1 = static_cast<int>((y0 + size) * preview.dpiY / 300);
    double sum[3] = {0, 0, 0};
    long n = 0;
    // The bounds are clamped to the preview, so a preview smaller than the chart only shrinks the
    // averaged area.
    for (int y = py0; y < std::min(py1, preview.image.height); ++y)
      for (int x = px0; x < std::min(px1, preview.image.width); ++x) {
        const uint8_t* p = preview.image.pixel(x, y);
        // The pixels are decoded to linear light before summing, so the average is the mix of
        // light rather than of sRGB codes.
        for (int c = 0; c < 3; ++c) sum[c] += driver::decodeSrgb8(p[c]);
        ++n;
      }
    // An area with no preview pixels reads as paper white (L* 100, a* b* 0).
    out.printed.push_back(n ? tools::labOfLinear(sum[0] / n, sum[1] / n, sum[2] / n) : tools::Lab{100, 0, 0});
  }
  return true;
}

bool runChart(const std::string& label, const driver::PrintSettings& settings, ChartRun& out, std::string& error) {
  const auto& patches = chartPatches();
  PrintedPatches printed;
  if (!printPatches(patches, settings, printed, error)) return false;
  out.label = label;
  out.settings = settings;
  out.printMode = printed.printMode;
  out.patches.clear();
  for (size_t i = 0; i < patches.size(); ++i) {
    PatchResult r;
    r.name = patches[i].name;
    r.grey = patches[i].grey;
    r.document = tools::labOfSrgb(patches[i].rgb);
    r.printed = printed.printed[i];
    r.de = tools::deltaE2000(r.document, r.printed);
    // Greys get 0, since their a* and b* lie near zero where the atan2 angle says little.
    r.hueShift = r.grey ? 0 : hueDifference(hueOf(r.document), hueOf(r.printed));
    out.patches.push_back(r);
  }
  // The function's result is the whole-page comparison, and out.page holds its summary and its
  // side-by-side picture.
  return tools::comparePages({&printed.image, 300, 300}, {&printed.preview, printed.previewDpiX, printed.previewDpiY}, {},
                             out.page, error);
}

std::string chartTable(const ChartRun& run) {
  std::string t = run.label + " (print mode " + std::to_string(run.printMode) + ")\n";
  // snprintf cuts a longer line at 200 characters instead of writing past the buffer.
  char line[200];
  for (const PatchResult& p : run.patches) {
    std::snprintf(line, sizeof line, "  %-12s document L* %5.1f a* %6.1f b* %6.1f  printed L* %5.1f a* %6.1f b* %6.1f  dE %5.2f",
                  p.name.c_str(), p.document.L, p.document.a, p.document.b, p.printed.L, p.printed.a, p.printed.b,
                  p.de);
    t += line;
    if (!p.grey) {
      // hueDifference never returns a negative value, so %+ always prints a plus sign.
      std::snprintf(line, sizeof line, "  hue %+5.1f deg", p.hueShift);
      t += line;
    }
    t += "\n";
  }
  return t + "  whole chart: " + run.page.summary() + "\n";
}

}  // namespace qul::rcprint
