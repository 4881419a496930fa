// The colour chart through the modes that print colour, measured on the
// viewer's preview of the printed page.
#include <gtest/gtest.h>

#include <cmath>

#include "tools/rcprint/chart.h"

namespace {

using qul::rcprint::ChartRun;

// Greys up to this darkness print neutral and at the document's lightness in
// every mode; darker ones only get darker (the darkest greys lie beyond what
// some modes can print: colour alone, or the 1200 dpi black, stops near L* 12).
constexpr int kNeutralUpTo = 60;

TEST(ColourChart, GreysPrintNeutralAndColoursKeepTheirHue) {
  for (const auto& [label, settings] : qul::rcprint::colourModes()) {
    SCOPED_TRACE(label);
    ChartRun run;
    std::string error;
    ASSERT_TRUE(qul::rcprint::runChart(label, settings, run, error)) << error;
    double lastL = 101;
    for (const auto& p : run.patches) {
      SCOPED_TRACE(p.name);
      if (p.grey) {
        EXPECT_LT(p.printed.L, lastL);
        lastL = p.printed.L;
        const int percent = std::stoi(p.name.substr(5));
        if (percent > kNeutralUpTo) continue;
        EXPECT_LE(std::fabs(p.printed.a), 3.0);
        EXPECT_LE(std::fabs(p.printed.b), 3.0);
        EXPECT_LE(std::fabs(p.printed.L - p.document.L), 5.0);
      } else {
        EXPECT_LE(std::fabs(p.hueShift), 10.0);
      }
    }
    EXPECT_LT(run.page.meanDe, 6.0) << run.page.summary();
  }
}

}  // namespace
