// The colour pipeline and the tone curves.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>

#include "driver/colour/colour_pipeline.h"
#include "driver/colour/ink_model.h"
#include "tools/common/page_compare.h"
#include "driver/colour/tone_curves.h"

namespace {

using namespace qul::tools;
using namespace qul::driver;

ModeInks fourInks() {
  ModeInks m;
  m.feed = InkFeed::FourInk;
  m.black = true;
  return m;
}

Lab predictedLab(const ColourPipeline& p, const std::array<double, 4>& d) {
  const double device[4] = {d[0], d[1], d[2], d[3]};
  const Rgb r = p.predict(device);
  return labOfLinear(r[0], r[1], r[2]);
}

void expectNeutralGreys(std::initializer_list<int> values) {
  ColourPipeline p;
  std::string error;
  ASSERT_TRUE(p.build(fourInks(), ToneCurves{}, {}, false, error)) << error;
  for (int v : values) {
    SCOPED_TRACE(v);
    const uint8_t rgb[3] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(v)};
    const auto d = p.separate(rgb);
    const Lab want = labOfSrgb(rgb), got = predictedLab(p, d);
    EXPECT_NEAR(got.a, 0, 1.5);
    EXPECT_NEAR(got.b, 0, 1.5);
    EXPECT_NEAR(got.L, want.L, 2.0);
    // Black carries most of a mid or dark grey.
    if (v <= 128) {
      EXPECT_GT(d[3], std::max({d[0], d[1], d[2]}));
    }
  }
}

TEST(ColourPipeline, GreysSeparateNeutralWithBlackAndColoursKeepTheirHue) {
  expectNeutralGreys({230, 180, 128});
  ColourPipeline p;
  std::string error;
  ASSERT_TRUE(p.build(fourInks(), ToneCurves{}, {}, false, error)) << error;
  // A colour inside the inks' gamut comes back to within a hair of itself.
  const uint8_t skin[3] = {230, 185, 160};
  EXPECT_LT(deltaE2000(labOfSrgb(skin), predictedLab(p, p.separate(skin))), 1.5);
}

// Dark greys: black near its full amount, where a few percent of black move
// lightness by several units, so neither coloured neighbours in the printer
// profile's table nor a jump between black-heavy and colour-heavy mixes may
// leak in.
TEST(ColourPipeline, DarkGreysSeparateNeutral) { expectNeutralGreys({80, 60, 40}); }

TEST(ColourPipeline, ColoursOutOfReachKeepTheirHueAndBlackLeavesRoomForTheColours) {
  ColourPipeline p;
  std::string error;
  ASSERT_TRUE(p.build(fourInks(), ToneCurves{}, {}, false, error)) << error;
  auto hue = [](const Lab& l) { return std::atan2(l.b, l.a) * 180 / M_PI; };
  // Colours far beyond the inks (sRGB primaries, a navy, a dark blue) print
  // paler, not in another hue.
  const uint8_t far[][3] = {{0, 255, 255}, {255, 0, 255}, {0, 0, 255}, {0, 255, 0}, {20, 40, 120}, {20, 30, 80}};
  for (const auto& c : far) {
    SCOPED_TRACE(testing::Message() << int(c[0]) << "," << int(c[1]) << "," << int(c[2]));
    const Lab want = labOfSrgb(c), got = predictedLab(p, p.separate(c));
    double shift = std::fabs(hue(want) - hue(got));
    if (shift > 180) shift = 360 - shift;
    EXPECT_LE(shift, 10.0);
  }
  // The variant takes black out of the colours: whatever the printer table
  // interpolates, no colour asks for more than the black beside it leaves
  // (within one step of the amounts). Inks that cover less than their amount
  // make that room shrink fast beside a little black, as the six-ink
  // variants' light and dark dots do.
  ToneCurves slow;
  for (const char* ink : {"cyan", "magenta", "yellow", "black"}) {
    std::string line = std::string("T ") + ink + " 4";
    for (int i = 0; i < 65; ++i) line += " " + std::to_string(std::pow(std::min(255, 4 * i) / 255.0, 2));
    ASSERT_TRUE(slow.parse(line + "\n", error)) << error;
  }
  ModeInks m = fourInks();
  m.toneKey = "T";
  ASSERT_TRUE(p.build(m, slow, {}, false, error)) << error;
  for (int r = 0; r < 256; r += 51)
    for (int g = 0; g < 256; g += 51)
      for (int b = 0; b < 256; b += 17) {
        const uint8_t c[3] = {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
        const auto d = p.separate(c);
        double most[3];
        p.colourMost(d[3], most);
        for (int ch = 0; ch < 3; ++ch) ASSERT_LE(d[ch], most[ch] + 0.006) << r << "," << g << "," << b << " ink " << ch;
      }
}

TEST(ColourPipeline, BlackOnlyFeedTakesOneBytePerPixel) {
  ModeInks m;
  m.feed = InkFeed::BlackOnly;
  ColourPipeline p;
  std::string error;
  ASSERT_TRUE(p.build(m, ToneCurves{}, {}, false, error)) << error;
  ASSERT_EQ(p.bytesPerPixel(), 1);
  const uint8_t rgb[] = {255, 255, 255, 160, 160, 160, 80, 80, 80, 0, 0, 0};
  uint8_t out[4];
  p.convert(rgb, 4, out);
  EXPECT_EQ(out[0], 0);
  EXPECT_LT(out[1], out[2]);
  EXPECT_LT(out[2], out[3]);
  EXPECT_GT(out[3], 240);
}

TEST(ColourPipeline, FollowsTheEmbeddedProfile) {
  // The same numbers in a wide-gamut space mean a more saturated green: the
  // separation must differ from the one for sRGB.
  cmsCIExyYTRIPLE wide = {{0.7347, 0.2653, 1}, {0.1152, 0.8264, 1}, {0.1566, 0.0177, 1}};
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE prof = cmsCreateRGBProfile(&white, &wide, curves);
  cmsUInt32Number size = 0;
  ASSERT_TRUE(cmsSaveProfileToMem(prof, nullptr, &size));
  std::vector<uint8_t> icc(size);
  ASSERT_TRUE(cmsSaveProfileToMem(prof, icc.data(), &size));
  cmsCloseProfile(prof);
  cmsFreeToneCurve(gamma);

  ColourPipeline srgb, embedded;
  std::string error;
  ASSERT_TRUE(srgb.build(fourInks(), ToneCurves{}, {}, false, error)) << error;
  ASSERT_TRUE(embedded.build(fourInks(), ToneCurves{}, icc, false, error)) << error;
  const uint8_t green[3] = {60, 160, 60};
  const auto a = srgb.separate(green), b = embedded.separate(green);
  EXPECT_GT(std::fabs(a[0] - b[0]) + std::fabs(a[1] - b[1]) + std::fabs(a[2] - b[2]), 0.05);
  // A damaged profile is a clear error, not sRGB in silence.
  std::vector<uint8_t> damaged(icc.begin(), icc.begin() + 40);
  EXPECT_FALSE(embedded.build(fourInks(), ToneCurves{}, damaged, false, error));
  EXPECT_NE(error.find("profile"), std::string::npos) << error;
}

TEST(ColourPipeline, FoldedFeedKeepsBlackOutOfTheLightPath) {
  // A folded six-ink feed with curves whose light part peaks in the middle:
  // the wanted amounts below the light peak come from the light channel
  // (whose amount the variant does not reduce by black), whatever the black.
  ModeInks m;
  m.feed = InkFeed::SixInkFolded;
  for (int i = 0; i < 256; ++i) {
    m.curves[0][i] = m.curves[2][i] = static_cast<uint8_t>(i < 128 ? 0 : 2 * (i - 128) + 1);
    m.curves[1][i] = m.curves[3][i] = static_cast<uint8_t>(i < 128 ? (3 * i) / 2 : std::max(0, 190 - 2 * (i - 128)));
    m.curves[4][i] = static_cast<uint8_t>(i);
  }
  ColourPipeline p;
  p.prepareFeed(m);
  for (int k : {0, 60, 200}) {
    for (int want : {10, 90, 180}) {
      uint8_t out[4];
      p.feedAmounts(want, want, 20, k, out);
      const int c = out[0];
      EXPECT_GE(m.curves[1][c], want) << "k " << k << " want " << want;
      EXPECT_LE(m.curves[1][c], want + 2) << "k " << k << " want " << want;
      EXPECT_EQ(out[3], k);
      // Yellow has no light ink: its byte carries the black on top.
      EXPECT_GE(std::max(0, m.curves[4][out[2]] - k), k + 20 <= 255 ? 20 : 0);
    }
  }
}

TEST(ColourPipeline, InksThatWouldDotTogetherAreKeptApart) {
  // The halftoner puts the dots of two channels with the same amount on the
  // same positions; the feed moves a colour byte by one or two so that no
  // two printing channels share an amount (but 0, no dots, and 255, a dot
  // everywhere).
  ModeInks m;
  for (int i = 0; i < 256; ++i) {
    m.curves[0][i] = m.curves[2][i] = static_cast<uint8_t>(i < 128 ? 0 : 2 * (i - 128) + 1);
    m.curves[1][i] = m.curves[3][i] = static_cast<uint8_t>(i < 128 ? (3 * i) / 2 : std::max(0, 190 - 2 * (i - 128)));
    m.curves[4][i] = static_cast<uint8_t>(i);
  }
  for (InkFeed feed : {InkFeed::FourInk, InkFeed::SixInk}) {
    m.feed = feed;
    ColourPipeline p;
    p.prepareFeed(m);
    for (int k : {0, 40}) {
      for (int v : {60, 140, 255}) {
        SCOPED_TRACE(::testing::Message() << "feed " << static_cast<int>(feed) << " k " << k << " v " << v);
        uint8_t out[4];
        p.feedAmounts(v, v, v, k, out);
        std::vector<int> amounts;
        if (feed == InkFeed::FourInk) {
          for (int c = 0; c < 3; ++c) amounts.push_back(std::max(0, out[c] - k));
        } else {
          amounts = {std::max(0, m.curves[0][out[0]] - k), std::max(0, m.curves[2][out[1]] - k),
                     std::max(0, m.curves[4][out[2]] - k), m.curves[1][out[0]], m.curves[3][out[1]]};
        }
        amounts.push_back(k);
        for (std::size_t i = 0; i < amounts.size(); ++i)
          for (std::size_t j = i + 1; j < amounts.size(); ++j)
            if (amounts[i] != 0 && amounts[i] != 255) {
              EXPECT_NE(amounts[i], amounts[j]) << i << " and " << j;
            }
        const int fed = feed == InkFeed::FourInk ? std::min(255, v + k) : v;
        for (int c = 0; c < 3; ++c) EXPECT_LE(std::abs(out[c] - fed), 2);
        EXPECT_EQ(out[3], k);
      }
    }
  }
  // Channels whose thresholds draw from the same amplified copy of the noise
  // dot together at different amounts too: amounts 90 to 96 on one copy.
  m.feed = InkFeed::FourInk;
  for (auto& channel : m.noiseCopy)
    for (int a = 90; a <= 96; ++a) channel[a] = 2048;
  ColourPipeline p;
  p.prepareFeed(m);
  uint8_t out[4];
  p.feedAmounts(94, 30, 93, 0, out);
  EXPECT_EQ(out[0], 94);
  EXPECT_TRUE(out[2] < 90 || out[2] > 96) << static_cast<int>(out[2]);
  EXPECT_LE(std::abs(out[2] - 93), 4);
}

TEST(ToneCurves, InvertsMeasuredResponsesAndRejectsDamagedFiles) {
  ToneCurves curves;
  std::string error;
  // Coverage twice the amount up to half, then flat: a dot gain of 2.
  std::string line = "S2-folded yellow 64";
  for (double v : {0.0, 0.5, 1.0, 1.0, 1.0}) line += " " + std::to_string(v);
  ASSERT_TRUE(curves.parse(line + "\n", error)) << error;
  const auto inv = invertResponse(curves.response("S2-folded", kInkYellow));
  EXPECT_EQ(inv[0], 0);
  EXPECT_NEAR(inv[2048], 64, 1);   // half covered at amount 64
  EXPECT_NEAR(inv[4095], 128, 1);  // the first amount that covers all
  for (int i = 1; i < 4096; ++i) ASSERT_GE(inv[i], inv[i - 1]);
  // A feed without curves is a straight line.
  EXPECT_NEAR(invertResponse(curves.response("none", kInkCyan))[2048], 128, 1);
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {{"F4 purple 4 0 1\n", "line 1"}, {"F4 cyan 4 0 0.5\n", "expected 65 values"}, {"F4 cyan\n", "line 1"}};
  for (const Bad& b : bad) {
    ToneCurves c;
    EXPECT_FALSE(c.parse(b.text, error)) << b.text;
    EXPECT_NE(error.find(b.message), std::string::npos) << error;
  }
  // The shipped curves parse and cover every feed the tools use.
  for (const char* feed : {"S1-folded", "S2-folded", "S2-black", "S1-black", "F4", "M4"})
    EXPECT_TRUE(ToneCurves::builtIn().has(feed, kInkBlack)) << feed;
  for (const char* feed : {"S1-photo", "S2-photo", "S4-photo"})
    EXPECT_TRUE(ToneCurves::builtIn().has(feed, kInkLightCyan)) << feed;
  EXPECT_TRUE(ToneCurves::builtIn().has("S2-folded@k128", kInkMagenta));
  EXPECT_TRUE(ToneCurves::builtIn().has("S1-folded", kInkCompositeBlack));
}

}  // namespace
