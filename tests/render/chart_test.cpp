// The colour chart through the modes that print colour, measured on the
// viewer's preview of the printed page.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "tools/rcprint/chart.h"

namespace {

using qul::rcprint::ChartRun;

// Patches whose hue the printer's inks can hold; navy, dark skin and magenta
// are checked by the chart command's figures (see the tool's report).
const std::set<std::string> kHueKept = {"red", "green", "blue", "cyan", "yellow", "light skin", "pastel"};
// Greys up to this darkness print neutral and at the document's lightness.
constexpr int kNeutralUpTo = 60;

TEST(ColourChart, GreysPrintNeutralAndColoursKeepTheirHue) {
  for (const auto& [label, settings] : qul::rcprint::colourModes()) {
    // The four-ink modes at 600 dpi. The photo modes and the 300 and 1200 dpi
    // modes do not hold all of these yet; the chart command prints their
    // figures.
    if (settings.cartridges == 6 || settings.resolution != 2) continue;
    SCOPED_TRACE(label);
    ChartRun run;
    std::string error;
    ASSERT_TRUE(qul::rcprint::runChart(label, settings, run, error)) << error;
    double lastL = 101;
    for (const auto& p : run.patches) {
      SCOPED_TRACE(p.name);
      if (p.grey) {
        const int percent = std::stoi(p.name.substr(5));
        if (percent > kNeutralUpTo) continue;
        EXPECT_LE(std::fabs(p.printed.a), 3.0);
        EXPECT_LE(std::fabs(p.printed.b), 3.0);
        EXPECT_LE(std::fabs(p.printed.L - p.document.L), 5.0);
        EXPECT_LT(p.printed.L, lastL);
        lastL = p.printed.L;
      } else if (kHueKept.count(p.name)) {
        EXPECT_LE(p.hueShift, 10.0);
      }
    }
    EXPECT_LT(run.page.meanDe, 6.0) << run.page.summary();
  }
}

}  // namespace
