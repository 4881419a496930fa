// The colour chart through the modes that print colour, measured on the
// viewer's preview of the printed page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "render/print_mode.h"
#include "driver/colour/colour_pipeline.h"
#include "tools/common/page_compare.h"
#include "tools/rcprint/calibrate.h"
#include "tools/rcprint/chart.h"
#include "driver/page/diffusion.h"

namespace {

using qul::rcprint::ChartRun;

// Greys up to this darkness print neutral and at the document's lightness in
// every mode; darker ones do not get lighter (the darkest greys lie beyond
// what some modes can print: colour alone, or the 1200 dpi black, stops near
// L* 12, and there the ramp stays level within a unit or so).
constexpr int kNeutralUpTo = 60;
constexpr double kLevelBeyondReach = 1.0;

TEST(ColourChart, GreysPrintNeutralAndColoursKeepTheirHue) {
  for (const auto& [label, settings] : qul::rcprint::colourModes()) {
    SCOPED_TRACE(label);
    ChartRun run;
    std::string error;
    ASSERT_TRUE(qul::rcprint::runChart(label, settings, run, error)) << error;
    double darkest = 101;
    for (const auto& p : run.patches)
      if (p.grey) darkest = std::min(darkest, p.printed.L);
    double lastL = 101;
    for (const auto& p : run.patches) {
      SCOPED_TRACE(p.name);
      if (p.grey) {
        EXPECT_LT(p.printed.L, lastL + kLevelBeyondReach);
        lastL = std::min(lastL, p.printed.L);
        // Within 5 L* of the document wherever the mode's darkest grey allows
        // it (the 90 % grey at 1200 dpi printed 5.1 and 5.4 too light, though
        // those modes print 4 L* darker).
        if (p.document.L + 5.0 >= darkest) {
          EXPECT_LE(std::fabs(p.printed.L - p.document.L), 5.0);
        }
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

// Between the chart's greys: every few steps from mid grey to black, as the
// separation predicts them, each step prints at least as dark as the one
// before (a table point that left black for a colour mix once made the
// greys between 95 % and 80 % print near L* 40 at 300 dpi, and those
// between 70 % and 75 % 5 L* lighter at 1200 dpi; a photo grey that gave
// way within one table point printed the photo mode's greys at 300 dpi up
// to 4 L* lighter). Greys darker than the mode can print need only stay
// level within a unit.
TEST(ColourChart, TheGreyRampDarkensAllTheWayToBlack) {
  struct Variant {
    int mode, multiplier, resolutionClass;
  };
  using namespace qul::render;
  const Variant variants[] = {{kModeColourBlack, 1, 0}, {kModeColour, 1, 0},        {kModeColourPhoto, 1, 0},
                              {kModeColourBlack, 2, 1}, {kModeColour, 2, 1},        {kModeColourPhotoTwoPlanes, 2, 1},
                              {kModeColourBlack, 4, 2}, {kModeColour, 4, 2},        {kModeColourPhoto, 4, 2}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(::testing::Message() << "mode " << v.mode << " class " << v.resolutionClass);
    qul::driver::DiffusionHalftoner halftoner(qul::driver::planFor(v.mode, v.multiplier, v.resolutionClass, 64));
    ASSERT_TRUE(halftoner.ready());
    qul::driver::ColourPipeline pipeline;
    std::string error;
    ASSERT_TRUE(pipeline.build(halftoner.plan().inks, qul::driver::ToneCurves::builtIn(), {}, false, error)) << error;
    auto printedL = [&pipeline](const uint8_t* rgb) {
      const auto device = pipeline.separate(rgb);
      const qul::driver::Rgb r = pipeline.predict(device.data());
      return qul::tools::labOfLinear(r[0], r[1], r[2]).L;
    };
    const uint8_t black[3] = {0, 0, 0};
    const double darkest = printedL(black);
    double lastL = 101;
    for (int g = 128; g >= 0; g -= 3) {
      const uint8_t rgb[3] = {static_cast<uint8_t>(g), static_cast<uint8_t>(g), static_cast<uint8_t>(g)};
      const double L = printedL(rgb);
      const bool beyondReach = qul::tools::labOfSrgb(rgb).L < darkest;
      EXPECT_LE(L, lastL + (beyondReach ? kLevelBeyondReach : 0.5)) << "grey " << g;
      lastL = std::min(lastL, L);
    }
  }
}

// What the separation predicts a colour prints as is what the printed page
// shows, within the spread of a halftoned patch: the colours below mix black
// and colour at amounts between the black levels at which the folded feeds'
// responses were measured (an amount interpolated between two levels once
// printed the green 54,166,117 with a quarter less cyan: 8 units off).
TEST(ColourChart, WhatTheSeparationPredictsIsWhatPrints) {
  const std::vector<qul::rcprint::ChartPatch> patches = {
      {"green", {54, 166, 117}, false},  {"teal", {12, 93, 107}, false},     {"brown", {140, 90, 60}, false},
      {"slate", {72, 89, 110}, false},   {"rose", {187, 106, 110}, false},   {"olive", {35, 48, 4}, false},
      {"plum", {100, 50, 150}, false},   {"grey", {118, 118, 118}, true},
  };
  // 600 dpi colour and black, and 300 dpi colour only (at 300 dpi colour and
  // black the engine prints black with the three colours in bands that hold
  // colour; the separation plans for that only in greys, see below).
  for (const auto& [resolution, cartridges] : {std::pair{2, 4}, std::pair{0, 3}}) {
    SCOPED_TRACE(::testing::Message() << "resolution " << resolution);
    qul::driver::PrintSettings settings;
    settings.resolution = resolution;
    settings.cartridges = cartridges;
    qul::rcprint::PrintedPatches printed;
    std::string error;
    ASSERT_TRUE(qul::rcprint::printPatches(patches, settings, printed, error)) << error;
    // The pipeline as the print built it: 300 dpi is class 0, one position per
    // pixel; 600 dpi class 1, two.
    const int resolutionClass = resolution == 0 ? 0 : 1;
    qul::driver::DiffusionHalftoner halftoner(
        qul::driver::planFor(printed.printMode, resolutionClass + 1, resolutionClass, 64));
    qul::driver::ColourPipeline pipeline;
    ASSERT_TRUE(pipeline.build(halftoner.plan().inks, qul::driver::ToneCurves::builtIn(), {}, false, error)) << error;
    for (std::size_t i = 0; i < patches.size(); ++i) {
      const auto device = pipeline.separate(patches[i].rgb);
      const qul::driver::Rgb r = pipeline.predict(device.data());
      const double de = qul::tools::deltaE2000(qul::tools::labOfLinear(r[0], r[1], r[2]), printed.printed[i]);
      EXPECT_LT(de, 3.0) << patches[i].name;
    }
  }
}

// At 300 dpi with colour and black the engine prints black as composite
// black (the three colours on one spot, darker than black ink) in bands that
// hold colour, and as black ink elsewhere. Greys print at the document's
// lightness either way: beside a red patch and on their own (separated for
// black ink alone, the 90 % grey beside colour printed 6 L* too dark and the
// 60 % to 80 % greys 3 to 4).
TEST(ColourChart, GreysAt300DpiPrintTheSameWhetherOrNotTheirBandHoldsColour) {
  std::vector<qul::rcprint::ChartPatch> greys;
  for (int percent : {20, 40, 60, 70, 80, 90}) {
    const auto v = static_cast<uint8_t>(std::lround(255 * (100 - percent) / 100.0));
    greys.push_back({"grey " + std::to_string(percent) + "%", {v, v, v}, true});
  }
  auto besideRed = greys;
  besideRed.back() = {"red", {255, 0, 0}, false};  // one row of six: the band holds red
  qul::driver::PrintSettings settings;
  settings.resolution = 0;
  settings.cartridges = 4;
  for (const auto* patches : {&greys, &besideRed}) {
    SCOPED_TRACE(patches == &greys ? "greys alone" : "beside red");
    qul::rcprint::PrintedPatches printed;
    std::string error;
    ASSERT_TRUE(qul::rcprint::printPatches(*patches, settings, printed, error)) << error;
    for (std::size_t i = 0; i < patches->size(); ++i) {
      const auto& p = (*patches)[i];
      if (!p.grey) continue;
      const qul::tools::Lab document = qul::tools::labOfSrgb(p.rgb);
      EXPECT_NEAR(printed.printed[i].L, document.L, 1.5) << p.name;
      EXPECT_LE(std::hypot(printed.printed[i].a, printed.printed[i].b), 1.5) << p.name;
    }
  }
}

// Dark colours near grey at 300 and 600 dpi with colour and black: beside
// black the variant leaves the colours little room, so they print either
// with no black or with nearly all of it; the printer profile's table,
// interpolating between points on either side of that jump, printed the warm
// dark grey 84,78,70 at L* 42.8 for 33.6 (dE 10). Such colours now go
// through the conversion without black where that prints them nearer.
TEST(ColourChart, DarkColoursNearGreyPrintAsTheDocumentBesideBlack) {
  const std::vector<qul::rcprint::ChartPatch> patches = {
      {"warm dark grey", {84, 78, 70}, false}, {"cool dark grey", {50, 56, 64}, false},
      {"green-grey", {49, 54, 48}, false},     {"dark brown", {90, 64, 48}, false},
      {"warm mid grey", {132, 126, 118}, false}, {"grey", {80, 80, 80}, true},
  };
  // 300 dpi dots are coarse: two browns 2 units apart read a* 3 low and 4
  // high on 8 mm patches, so the bound there is wider.
  for (const auto& [resolution, bound] : {std::pair{0, 4.5}, std::pair{2, 3.0}}) {
    SCOPED_TRACE(::testing::Message() << "resolution " << resolution);
    qul::driver::PrintSettings settings;
    settings.resolution = resolution;
    settings.cartridges = 4;
    qul::rcprint::PrintedPatches printed;
    std::string error;
    ASSERT_TRUE(qul::rcprint::printPatches(patches, settings, printed, error)) << error;
    for (std::size_t i = 0; i < patches.size(); ++i)
      EXPECT_LT(qul::tools::deltaE2000(qul::tools::labOfSrgb(patches[i].rgb), printed.printed[i]), bound) << patches[i].name;
  }
}

// The tone curves built into the tools are what the calibration measures
// through the feed as it is: a change to the feed that moves bytes (keeping
// channels apart does) changes the responses, and curves measured before it
// no longer describe what prints.
TEST(ToneCurves, TheShippedCurvesAreWhatTheCalibrationMeasures) {
  qul::driver::ToneCurves measured;
  std::string error;
  ASSERT_TRUE(qul::rcprint::measureToneCurves(measured, error, false)) << error;
  std::istringstream shipped(qul::driver::ToneCurves::builtIn().format()), now(measured.format());
  std::string a, b;
  while (std::getline(shipped, a)) {
    ASSERT_TRUE(std::getline(now, b)) << "the calibration measures fewer curves than are shipped";
    std::istringstream x(a), y(b);
    std::string feedA, inkA, feedB, inkB;
    x >> feedA >> inkA;
    y >> feedB >> inkB;
    ASSERT_EQ(feedA + " " + inkA, feedB + " " + inkB);
    double u = 0, v = 0, most = 0;
    while (x >> u && y >> v) most = std::max(most, std::fabs(u - v));
    EXPECT_LE(most, 5e-4) << feedA << " " << inkA << ": regenerate with rcprint --calibrate driver/colour/tone_curves.txt";
  }
  EXPECT_FALSE(std::getline(now, b)) << "the calibration measures curves that are not shipped: " << b;
}

}  // namespace
