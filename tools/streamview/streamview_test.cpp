// The viewer on well-formed, truncated and corrupted streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "render/rc_exports.h"
#include "render/test_job.h"
#include "driver/colour/ink_model.h"
#include "tools/common/page_compare.h"
#include "tools/streamview/stream_view.h"

namespace {

using qul::render::testing::TestJob;
namespace sv = qul::streamview;
using Bytes = std::vector<uint8_t>;

// A short job of two pages with random dots.
Bytes sampleStream(uint8_t selector, uint8_t cartridges, uint8_t compress, unsigned seed) {
  TestJob t;
  t.rec.resolution = selector;
  t.rec.cartridges = cartridges;
  t.rec.compress = compress;
  t.rec.pageWidth = 32;
  EXPECT_EQ(RCStartDoc(t.job()), 1);
  std::mt19937 rng(seed);
  for (int page = 0; page < 2; ++page) {
    EXPECT_EQ(RCStartPage(t.job()), 1);
    const int bpr = 4 * (selector == 0 ? 1 : selector == 2 ? 2 : selector == 3 ? 4 : selector == 5 ? 8 : 16);
    std::vector<uint8_t> row(9 * bpr);
    for (int r = 0; r < 80; ++r) {
      for (auto& b : row) b = (rng() % 3 == 0) ? static_cast<uint8_t>(rng()) : 0;
      EXPECT_EQ(RCOutputStrip(t.job(), row.data(), r, 0, bpr), 1);
    }
    RCEndPage(t.job());
  }
  RCEndDoc(t.job());
  return t.out;
}

TEST(StreamView, ReadsWellFormedStreams) {
  for (uint8_t sel : {uint8_t{0}, uint8_t{2}, uint8_t{3}, uint8_t{6}}) {
    const Bytes s = sampleStream(sel, 4, 1, 7);
    sv::StreamDoc doc;
    sv::ParseError err;
    ASSERT_TRUE(sv::parseStream(s.data(), s.size(), {}, doc, err)) << err.text();
    EXPECT_EQ(doc.pages.size(), 2u);
    EXPECT_TRUE(doc.jobEnd);
    EXPECT_EQ(doc.prologues, 1);
    EXPECT_EQ(doc.prologue3, sel == 6);
    EXPECT_EQ(doc.class0On, sel == 0);
    const int wantClass = sel == 0 ? 0 : sel == 2 ? 1 : sel == 3 ? 2 : 9;
    EXPECT_EQ(doc.pages[0].resolutionClass, wantClass);
    int64_t dots = 0;  // at 300 dpi the black may be composed from C, M and Y
    for (int64_t d : doc.pages[0].dots) dots += d;
    EXPECT_GT(dots, 0);
    EXPECT_EQ(doc.pages[0].offPageDots, 0);
  }
}

TEST(StreamView, ExpandsBothCompressedForms) {
  const Bytes packed = {0x83, 0xFF, 0xFF, 0xFF, 0x41, 0xFF, 0xFF, 0xFF, 0x5A, 0x00};
  std::vector<uint8_t> out;
  size_t used = 0;
  ASSERT_TRUE(sv::decompressColumns(packed.data(), packed.size(), 2, 26, out, used));
  EXPECT_EQ(used, packed.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 26), Bytes(26, 0));
  EXPECT_EQ(Bytes(out.begin() + 26, out.end()), Bytes(26, 0x5A));
  // A repeat form that does not list byte 0, and a list cut short.
  const Bytes bad1 = {0x43, 0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(sv::decompressColumns(bad1.data(), bad1.size(), 1, 26, out, used));
  const Bytes bad2 = {0x80, 0x00, 0x00, 0x00, 1, 2};
  EXPECT_FALSE(sv::decompressColumns(bad2.data(), bad2.size(), 1, 26, out, used));
}

TEST(StreamView, ReportsWhereAndWhatWasExpected) {
  const Bytes good = sampleStream(2, 4, 1, 3);
  struct Case { const char* name; size_t at; int value; size_t wantOffset; const char* wantText; };
  // The first page header sits after the two prologue commands (12 bytes).
  const Case cases[] = {
      {"introducer", 0, 0x1C, 0, "command introducer"},
      {"command byte", 2, 0x99, 2, "command byte"},
      {"page header", 12 + 5, 0x00, 12 + 5, "page header byte"},
  };
  for (const Case& c : cases) {
    Bytes s = good;
    s[c.at] = static_cast<uint8_t>(c.value);
    sv::StreamDoc doc;
    sv::ParseError err;
    EXPECT_FALSE(sv::parseStream(s.data(), s.size(), {}, doc, err)) << c.name;
    EXPECT_EQ(err.offset, c.wantOffset) << c.name;
    EXPECT_NE(err.expected.find(c.wantText), std::string::npos) << c.name << ": " << err.expected;
  }
}

TEST(StreamView, RejectsEveryTruncationInsideAPage) {
  const Bytes good = sampleStream(0, 4, 1, 5);
  std::vector<size_t> pageEnds;
  for (size_t i = 0; i + 4 <= good.size(); ++i)
    if (good[i] == 0x1B && good[i + 1] == 0x2A && good[i + 2] == 0x07 && good[i + 3] == 0x65) pageEnds.push_back(i + 4);
  ASSERT_EQ(pageEnds.size(), 2u);
  for (size_t n = 13; n < pageEnds.back(); ++n) {
    if (n == pageEnds.front()) continue;  // a whole first page is a well-formed stream
    sv::StreamDoc doc;
    sv::ParseError err;
    ASSERT_FALSE(sv::parseStream(good.data(), n, {}, doc, err)) << n;
    EXPECT_LE(err.offset, n);
    EXPECT_FALSE(err.expected.empty());
  }
}

TEST(StreamView, ForwardColourSwathsAt1200DpiAndO2Of2SitThreeUnitsOn) {
  TestJob t;
  t.rec.resolution = 3;
  t.rec.cartridges = 3;
  t.rec.pageOptionO2 = 2;
  t.rec.pageWidth = 32;
  ASSERT_EQ(RCStartDoc(t.job()), 1);
  ASSERT_EQ(RCStartPage(t.job()), 1);
  std::vector<uint8_t> row(3 * 16, 0x5A);
  for (int r = 0; r < 200; ++r) ASSERT_EQ(RCOutputStrip(t.job(), row.data(), r, 0, 16), 1);
  RCEndDoc(t.job());
  sv::StreamDoc doc;
  sv::ParseError err;
  ASSERT_TRUE(sv::parseStream(t.out.data(), t.out.size(), {}, doc, err)) << err.text();
  int forward = 0, backward = 0;
  for (const auto& s : doc.pages[0].swaths) {
    // Columns are 4 units apart and phases 2; the margin is 90.
    const int residue = (s.start - 90) % 4;
    if (s.direction == 1) {
      ++forward;
      EXPECT_TRUE(residue == 3 || residue == 1) << s.start;
    } else {
      ++backward;
      EXPECT_TRUE(residue == 0 || residue == 2) << s.start;
    }
    EXPECT_EQ(s.end - s.start, (s.columns - 1) * 4);
  }
  EXPECT_GT(forward, 0);
  EXPECT_GT(backward, 0);
  EXPECT_EQ(doc.pages[0].resolutionClass, 2);  // worked out despite the offset
}

// Seeded random mutations: the viewer reports or accepts, and never reads out
// of bounds (the sanitizers watch every run).
// A 64 x 64 pixel page at 600 dpi whose inks fall independently at the given
// shares of the pixels (a hashed pattern), previewed as one pixel.
qul::driver::Rgb previewOfShares(const std::vector<std::pair<int, double>>& shares) {
  sv::PageImage page;
  page.resolutionClass = 1;
  page.width = page.height = 64;
  for (const auto& [ink, share] : shares) {
    page.counts[ink].assign(64 * 64, 0);
    std::mt19937 rng(static_cast<unsigned>(ink) + 7);
    std::vector<int> cells(64 * 64);
    for (int i = 0; i < 64 * 64; ++i) cells[i] = i;
    std::shuffle(cells.begin(), cells.end(), rng);
    for (int i = 0; i < static_cast<int>(std::lround(share * 64 * 64)); ++i) page.counts[ink][cells[i]] = 1;
  }
  const sv::Preview p = sv::renderPreview(page, 64);
  EXPECT_EQ(p.image.width, 1);
  EXPECT_EQ(p.image.height, 1);
  const uint8_t* px = p.image.pixel(0, 0);
  return {qul::driver::decodeSrgb8(px[0]), qul::driver::decodeSrgb8(px[1]), qul::driver::decodeSrgb8(px[2])};
}

// The one-drop modes cover at most about 92 per cent of the paper with one
// ink; the paper's spread of light keeps such a solid close to the ink's own
// colour instead of a pale, greyed version of it. The preview and the colour
// pipeline's prediction (which the separation is built from) agree on mixes.
TEST(StreamView, PreviewMixesDotsAsPaperDoes) {
  using namespace qul::driver;
  using namespace qul::tools;
  const struct {
    std::vector<std::pair<int, double>> shares;
    double maxDeToSolid;  // below 0: no solid to compare with
  } cases[] = {
      {{{kInkCyan, 0.92}}, 3},
      {{{kInkMagenta, 0.92}}, 3},
      {{{kInkCyan, 0.87}, {kInkMagenta, 0.83}}, -1},
      {{{kInkYellow, 0.5}, {kInkBlack, 0.2}, {kInkLightCyan, 0.6}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printInkName(c.shares.front().first) + std::to_string(c.shares.size()));
    const Rgb seen = previewOfShares(c.shares);
    std::vector<double> cov;
    std::vector<int> inks;
    for (const auto& [ink, share] : c.shares) {
      inks.push_back(ink);
      cov.push_back(share);
    }
    const Rgb predicted = mixReflectance(cov.data(), inks.data(), static_cast<int>(inks.size()));
    EXPECT_LT(deltaE2000(labOfLinear(seen[0], seen[1], seen[2]), labOfLinear(predicted[0], predicted[1], predicted[2])),
              1.5);
    if (c.maxDeToSolid > 0) {
      const Rgb& solid = solidReflectance(c.shares.front().first);
      EXPECT_LT(deltaE2000(labOfLinear(seen[0], seen[1], seen[2]), labOfLinear(solid[0], solid[1], solid[2])),
                c.maxDeToSolid);
    }
  }
  // Navy's mix (cyan and magenta, little else) is a deep blue, not lavender.
  const Rgb navy = previewOfShares({{kInkCyan, 0.87}, {kInkMagenta, 0.83}});
  EXPECT_LT(labOfLinear(navy[0], navy[1], navy[2]).L, 30);
}

TEST(StreamView, SurvivesRandomMutations) {
  std::vector<Bytes> seeds = {sampleStream(0, 4, 1, 11), sampleStream(2, 6, 0, 12), sampleStream(3, 4, 1, 13),
                              sampleStream(6, 3, 1, 14)};
  std::mt19937 rng(20261214);
  int rejected = 0;
  for (int i = 0; i < 3000; ++i) {
    Bytes s = seeds[i % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const size_t at = rng() % s.size();
      switch (rng() % 5) {
        case 0: s[at] = static_cast<uint8_t>(rng()); break;
        case 1: s[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 2: s.resize(at); break;
        case 3: s.erase(s.begin() + static_cast<long>(at)); break;
        default: s.insert(s.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
      }
    }
    sv::StreamDoc doc;
    sv::ParseError err;
    if (!sv::parseStream(s.data(), s.size(), {}, doc, err)) {
      ++rejected;
      ASSERT_LE(err.offset, s.size());
      ASSERT_FALSE(err.expected.empty());
    }
  }
  EXPECT_GT(rejected, 1000);
}

}  // namespace
