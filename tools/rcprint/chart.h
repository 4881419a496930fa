// The colour chart: greys in 10 % steps, primaries, secondaries and a few
// colours that show faults quickly (navy, skin tones, a dark blue, a light
// pastel), printed through a print mode and measured on the stream viewer's
// preview of the printed page.
#pragma once

#include <string>
#include <vector>

#include "tools/common/page_compare.h"
#include "driver/page/png_io.h"
#include "driver/page/page_printer.h"

namespace qul::rcprint {

struct ChartPatch {
  std::string name;
  uint8_t rgb[3];
  bool grey;
};

const std::vector<ChartPatch>& chartPatches();
// The chart at 300 dpi.
driver::RgbImage chartImage();

struct PatchResult {
  std::string name;
  bool grey = false;
  tools::Lab document, printed;
  double de = 0;
  double hueShift = 0;  // degrees, chromatic patches
};

struct ChartRun {
  std::string label;        // e.g. "mode 12, 600 dpi"
  driver::PrintSettings settings;
  int printMode = 0;
  std::vector<PatchResult> patches;
  tools::CompareResult page;  // the whole chart, with its side-by-side picture
};

// Print settings for every mode that prints colour, with a label each.
std::vector<std::pair<std::string, driver::PrintSettings>> colourModes();

// Flat patches printed and measured as the chart's are: 8 mm squares in
// rows, each measured over its middle 6 mm on the viewer's preview.
struct PrintedPatches {
  int printMode = 0;
  driver::RgbImage image;    // what was printed, 300 dpi
  driver::RgbImage preview;  // the preview of the printed page
  double previewDpiX = 0, previewDpiY = 0;
  std::vector<tools::Lab> printed;  // per patch
};
bool printPatches(const std::vector<ChartPatch>& patches, const driver::PrintSettings& settings, PrintedPatches& out,
                  std::string& error);

// Prints the chart with the settings and measures every patch.
bool runChart(const std::string& label, const driver::PrintSettings& settings, ChartRun& out, std::string& error);

// A table of the run for people (one line per patch).
std::string chartTable(const ChartRun& run);

}  // namespace qul::rcprint
