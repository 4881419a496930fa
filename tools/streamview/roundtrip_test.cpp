// Round trip through the engine and the viewer: the dots handed in through
// RCOutputStrip come out of the stream exactly as the pass masks prescribe.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/hostroot/hostroot.h"
#include "render/job_record.h"
#include "render/print_mode.h"
#include "render/rc_exports.h"
#include "render/swath_engine.h"
#include "render/test_job.h"
#include "tests/support/temp_root.h"
#include "tools/streamview/stream_view.h"

namespace {

using qul::render::testing::TestJob;
namespace sv = qul::streamview;

// selector is the resolution selector, and d4 the head alignment value. expectMode is the mode
// actually printed, which differs from the one the cartridges select when a media fallback
// applies. A nonzero printDirection is written to win.ini before the document starts.
struct Config {
  const char* name;
  int selector, cartridges, quality, o2, fine, media, keepBlack, d4, compress;
  int expectMode;  // what the engine prints
  int printDirection = 0;  // "PrintDirection" in win.ini, 0 = none
};

// Uses the config's name as the test's suffix.
std::string configName(const testing::TestParamInfo<Config>& info) { return info.param.name; }

// 64 pixels make 8 bytes per plane row at 300 dpi; bpr is 8 times the resolution multiplier.
constexpr int kWidth = 64;  // 300 dpi pixels

// The rows a page sends: row number -> planes of the selected mode.
using Rows = std::map<int, std::vector<uint8_t>>;

// Plane p starts at p * bpr; bits run most significant first, so x = 0 is bit 7 of byte 0 and x =
// 9 is bit 6 of byte 1.
bool dotAt(const std::vector<uint8_t>& planes, int bpr, int p, int x) {
  return (planes[static_cast<size_t>(p) * bpr + x / 8] >> (7 - x % 8)) & 1;
}
// Uses the same layout as dotAt, setting or clearing one bit.
void setDot(std::vector<uint8_t>& planes, int bpr, int p, int x, bool on) {
  uint8_t& b = planes[static_cast<size_t>(p) * bpr + x / 8];
  const uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
  b = on ? (b | bit) : (b & ~bit);
}

// Structured and random content: random bands, an empty band, a solid block,
// a black-only band, gaps (one beyond the heads' reach), lines and edge dots.
Rows makeRows(int selectedMode, int effective, int bpr, unsigned seed) {
  // Rows are laid out with the planes the selected mode supplies, not those of the printed mode.
  const int planes = qul::render::suppliedPlanes(selectedMode);
  const int px = bpr * 8;
  std::mt19937 rng(seed);
  Rows rows;
  // Maps a row to a content kind; rows of kind -1 are never sent. Rows 30 to 89 are sent with all
  // bytes zero, and the gap from 400 to 919 is the long one.
  auto band = [&](int r) -> int {
    if (r < 30) return 1;
    if (r < 90) return 0;
    if (r < 120) return 2;
    if (r < 160) return 3;
    if (r < 180) return -1;
    if (r < 220) return 4;
    if (r < 400) return 7;
    if (r < 920) return -1;
    if (r < 960) return 5;
    if (r == 960) return 6;
    return -1;
  };
  // Modes 13, 14 and 20 carry each colour in two planes. blackPlane is black's index in the
  // supplied layout (0, 3 or 6), or -1 when there is none.
  const bool twoPlane = selectedMode == 13 || selectedMode == 14 || selectedMode == 20;
  const int blackPlane = selectedMode == 10 ? 0 : selectedMode == 12 ? 3 : selectedMode == 14 ? 6 : -1;
  // When black is folded into colour by a fallback, or may be moved into colour in mode 12, black
  // is cleared under colour dots. A pixel then holds either colour or black, as the ORed planes
  // and the moved-row check below assume.
  const bool blackJoinsColour = blackPlane >= 0 && (effective != selectedMode || selectedMode == 12);
  for (int r = 0; r <= 960; ++r) {
    const int kind = band(r);
    if (kind < 0) continue;
    std::vector<uint8_t> v(static_cast<size_t>(planes) * bpr, 0);
    for (int p = 0; p < planes; ++p)
      for (int x = 0; x < px; ++x) {
        bool on = false;
        switch (kind) {
          case 1: on = rng() % 4 == 0; break;
          case 2: on = x >= 16 && x < 48; break;
          case 3: on = p == blackPlane && rng() % 32 == 0; break;
          // A diagonal per plane: x = (3r + 5p) mod width.
          case 4: on = x == (r * 3 + p * 5) % px; break;
          case 5: on = rng() % 5 < 2; break;
          case 6: on = x == 0 || x == px - 1; break;
          case 7: on = p == blackPlane && x < px - 3; break;  // dense black: split swaths
          default: break;
        }
        setDot(v, bpr, p, x, on);
      }
    // Same-ink planes never share a pixel, as the halftoner makes them.
    for (int x = 0; x < px; ++x) {
      // Where the first plane of a pair has a dot, the second is cleared.
      if (twoPlane)
        for (int g = 0; g < 3; ++g)
          if (dotAt(v, bpr, 2 * g, x)) setDot(v, bpr, 2 * g + 1, x, false);
      if (blackJoinsColour) {
        bool colour = false;
        for (int p = 0; p < blackPlane; ++p) colour = colour || dotAt(v, bpr, p, x);
        if (colour) setDot(v, bpr, blackPlane, x, false);
      }
    }
    rows[r] = std::move(v);
  }
  return rows;
}

// Prints per pass of a dot under a mask set with T passes, first pass index u.
int printsFor(const qul::render::MaskSet& m, int passes, int u, int bit) {
  // Counts, over passes consecutive mask bytes starting at u mod count and wrapping, how many have
  // the bit set. For example, with count 4, passes 2 and u 5, it tests bytes 1 and 2.
  int n = 0;
  for (int i = 0; i < passes; ++i) n += (m.bytes[(u % m.count + i) % m.count] >> bit) & 1;
  return n;
}

std::string winIniPath() { return (qul::hostroot::windowsDir() / "win.ini").string(); }

// Holds the expected dot count per ink and cell, stored row by row with stride width; blackOnly
// flags cells where a black dot is expected.
struct Expected {
  int width = 0, height = 0;
  std::array<std::vector<int>, sv::kInkCount> ink;
  std::vector<int> blackOnly;  // black dots per cell (for the composite check)
  int& at(int i, int x, int y) { return ink[i][static_cast<size_t>(y) * width + x]; }
};

class RoundTrip : public testing::TestWithParam<Config> {};

TEST_P(RoundTrip, ViewerSeesExactlyTheDotsHandedIn) {
  testing_support::TempRoot root;
  const Config c = GetParam();
  // The win.ini setting is written before RCStartDoc, so it is in place when the document starts.
  if (c.printDirection) {
    std::FILE* ini = std::fopen((winIniPath()).c_str(), "w");
    ASSERT_NE(ini, nullptr);
    std::fprintf(ini, "[windows]\nload=\n[Quillon_Test]\nPrintDirection=%d\n", c.printDirection);
    std::fclose(ini);
  }
  TestJob t;
  t.rec.resolution = static_cast<uint8_t>(c.selector);
  t.rec.cartridges = static_cast<uint8_t>(c.cartridges);
  t.rec.quality = static_cast<uint8_t>(c.quality);
  t.rec.pageOptionO2 = static_cast<uint8_t>(c.o2);
  t.rec.finePass = static_cast<uint8_t>(c.fine);
  t.rec.mediaType = static_cast<uint8_t>(c.media);
  t.rec.keepBlack = static_cast<uint8_t>(c.keepBlack);
  t.rec.headAlignD4 = static_cast<uint8_t>(c.d4);
  t.rec.compress = static_cast<uint8_t>(c.compress);
  t.rec.pageWidth = kWidth;
  t.rec.pageTopP4 = 10;
  t.rec.pageOffsetP3 = 3;
  ASSERT_EQ(RCStartDoc(t.job()), 1);
  // Two pages: the rings and phases carry over from one page to the next.
  std::array<Rows, 2> pageRows;
  std::array<std::array<int32_t, 6>, 2> usages{};
  int selected = 0, bpr = 0, cls = 0;
  for (int pg = 0; pg < 2; ++pg) {
    ASSERT_EQ(RCStartPage(t.job()), 1);
    // printMode is read after RCStartPage, which sets it for the page.
    selected = t.rec.printMode;
    const auto res = qul::render::resolutionFor(t.rec.resolution);
    bpr = (kWidth + 7) / 8 * res.multiplier;
    cls = res.resolutionClass;
    // The seed changes with the selector, the mode and the page, so the two pages carry different
    // dots.
    pageRows[pg] = makeRows(selected, c.expectMode, bpr, 1234u + c.selector * 7 + selected + 99u * pg);
    for (const auto& [r, planes] : pageRows[pg]) {
      // Some rows give only the span that holds dots.
      int fb = 0, eb = bpr;
      // Every third row hands in only the byte span [fb, eb) holding nonzero bytes. Dots only in
      // bytes 2 and 5 give fb 2 and eb 6; an empty row gives fb = eb = 0.
      if (r % 3 == 0) {
        fb = bpr;
        eb = 0;
        for (int b = 0; b < bpr; ++b) {
          bool any = false;
          for (size_t p = 0; p < planes.size() / bpr; ++p) any = any || planes[p * bpr + b];
          if (any) { fb = std::min(fb, b); eb = std::max(eb, b + 1); }
        }
        if (eb < fb) eb = fb = 0;
      }
      ASSERT_EQ(RCOutputStrip(t.job(), planes.data(), r, fb, eb), 1) << "row " << r;
    }
    RCEndPage(t.job());
    RCGetInkUsage(t.job(), usages[pg].data());
  }
  RCEndDoc(t.job());
  ASSERT_FALSE(t.badValues);

  // The page as the engine printed it.
  qul::render::PageParams pp;
  pp.resolutionClass = cls;
  pp.mode = c.expectMode;
  pp.o2 = qul::render::mapOptionO2(c.o2);
  pp.finePass = c.fine == 2;
  std::array<int, 3> dirs{};
  bool only = false;
  // Rebuilds the engine's setup for the printed mode to get its mask codes.
  const auto setup = qul::render::buildSetup(pp, dirs, only);

  sv::ViewOptions vo;
  vo.resolutionClass = cls;
  // At O2 = 2 the engine moves forward colour swaths by 3/2400 inch at 600
  // and 1200 dpi. At 600 dpi that stays inside the dot's own pixel; at 1200
  // dpi it moves the dot by one and a half pixels, which the viewer takes back
  // here (the swath positions themselves are checked in streamview_test).
  if (pp.o2 == 2 && cls == 2) vo.colourForwardOffset = 3;
  sv::StreamDoc doc;
  sv::ParseError err;
  // The captured stream must parse and hold exactly the two pages sent.
  ASSERT_TRUE(sv::parseStream(t.out.data(), t.out.size(), vo, doc, err)) << err.text();
  ASSERT_EQ(doc.pages.size(), 2u);
  for (int pg = 0; pg < 2; ++pg) {
    SCOPED_TRACE("page " + std::to_string(pg + 1));
    const Rows& rows = pageRows[pg];
    const sv::PageImage& page = doc.pages[pg];
    const int32_t* usage = usages[pg].data();
    EXPECT_EQ(page.offPageDots, 0);

    // What each engine plane should have printed.
    const int k = cls == 2 ? 2 : cls == 4 ? 4 : cls == 9 ? 8 : 1;
    const int perRow = cls == 0 ? 2 : 1;
    Expected e;
    // The expected grid is at least as large as both the viewer's page and the rows sent.
    e.width = std::max(page.width, bpr * 8);
    e.height = std::max(page.height, (rows.rbegin()->first + 1) * perRow);
    for (auto& v : e.ink) v.assign(static_cast<size_t>(e.width) * e.height, 0);
    e.blackOnly.assign(static_cast<size_t>(e.width) * e.height, 0);
    const int mode = c.expectMode;
    const bool twoPlane = mode == 13 || mode == 14 || mode == 20;
    const int colourPlanes = mode == 10 ? 0 : twoPlane ? 6 : 3;
    const auto colourMask = qul::render::maskForCode(setup.colourCode);
    const auto secondMask = qul::render::maskForCode(setup.secondPlaneCode);
    const auto photoMask = qul::render::maskForCode(setup.photoCode);
    for (const auto& [r, planes] : rows) {
      // Reproduces the fallback: selected 10 printed as 11 copies the black plane into every
      // colour plane, 12 as 11 ORs black into each colour, and 14 as 13 ORs black into the first
      // plane of each pair.
      auto plane = [&](int p) -> std::vector<uint8_t> {  // engine plane p after the fallback
        std::vector<uint8_t> v(bpr, 0);
        const uint8_t* base = planes.data();
        for (int b = 0; b < bpr; ++b) {
          if (selected == 10 && mode == 11) v[b] = base[b];
          else v[b] = base[static_cast<size_t>(p) * bpr + b];
          if (selected == 12 && mode == 11) v[b] |= base[3 * static_cast<size_t>(bpr) + b];
          if (selected == 14 && mode == 13 && p % 2 == 0) v[b] |= base[6 * static_cast<size_t>(bpr) + b];
        }
        return v;
      };
      // Colour planes plus one black plane for modes 10, 12 and 14, or three photo planes for 15
      // and 20; mode 10 has just the one black plane.
      const int enginePlanes = colourPlanes + ((mode == 10 || mode == 12 || mode == 14) ? 1 : (mode == 15 || mode == 20) ? 3 : 0);
      for (int p = 0; p < enginePlanes; ++p) {
        const std::vector<uint8_t> v = plane(p);
        int ink;
        // Both planes of a pair map to the same ink, p / 2.
        if (p < colourPlanes) ink = twoPlane ? p / 2 : p;
        else if (mode == 15 || mode == 20) ink = sv::kPhoto1 + (p - colourPlanes);
        else ink = sv::kBlack;
        for (int x = 0; x < bpr * 8; ++x) {
          if (!((v[x / 8] >> (7 - x % 8)) & 1)) continue;
          const int bit = 7 - (x / k) % 8;
          for (int q = 0; q < perRow; ++q) {
            const int u = r * perRow + q;
            int n;
            // A black dot counts once. A colour dot counts as many times as its mask prints it
            // over the colour passes; the second plane of a pair uses its own mask with the same
            // pass count.
            if (ink == sv::kBlack) n = 1;
            else if (p < colourPlanes && twoPlane && (p & 1)) n = printsFor(secondMask, colourMask.passes, u, bit);
            else if (p < colourPlanes) n = printsFor(colourMask, colourMask.passes, u, bit);
            else n = printsFor(photoMask, photoMask.passes, u, bit);
            e.at(ink, x, u) += n;
            if (ink == sv::kBlack) e.blackOnly[static_cast<size_t>(u) * e.width + x] = 1;
          }
        }
      }
    }

    // Compare row by row; class 0 mode 12 may move a row's black into C, M, Y.
    const bool composite = cls == 0 && mode == 12;
    int mismatches = 0, movedRows = 0;
    for (int y = 0; y < e.height; ++y) {
      // The moved variant expects no black and one extra dot in each ink up to kYellow where black
      // was expected.
      auto rowMatches = [&](bool moved) {
        for (int x = 0; x < e.width; ++x)
          for (int i = 0; i < sv::kInkCount; ++i) {
            int want = e.at(i, x, y);
            const bool black = e.blackOnly[static_cast<size_t>(y) * e.width + x];
            if (moved && i == sv::kBlack) want = 0;
            if (moved && black && i <= sv::kYellow) want += 1;
            if (page.count(i, x, y) != want) return false;
          }
        return true;
      };
      // A row is tried as sent first; the moved variant is tried only for class 0 mode 12, and
      // such pages must move at least one row.
      if (rowMatches(false)) continue;
      if (composite && rowMatches(true)) {
        ++movedRows;
        continue;
      }
      // Only the first five differing rows are detailed, each as ink@x:viewer/expected and cut to
      // 400 characters.
      if (++mismatches <= 5) {
        std::string d;
        for (int x = 0; x < e.width; ++x)
          for (int i = 0; i < sv::kInkCount; ++i)
            if (page.count(i, x, y) != e.at(i, x, y))
              d += " " + std::string(sv::inkName(i)) + "@" + std::to_string(x) + ":" +
                   std::to_string(page.count(i, x, y)) + "/" + std::to_string(e.at(i, x, y));
        ADD_FAILURE() << "row " << y << " differs (viewer/expected):" << d.substr(0, 400);
      }
    }
    EXPECT_EQ(mismatches, 0);
    if (composite) {
      EXPECT_GT(movedRows, 0) << "composite black never moved a row";
    }

    // The ink usage equals the viewer's count per ink.
    std::array<int64_t, 6> viewer{};
    // Viewer counts are arranged like the engine's six counters: counter 0 is black in mode 10;
    // otherwise 0 to 2 are the colours, 3 is black in modes 12 and 14, and 3 to 5 are the photo
    // inks in modes 15 and 20.
    if (mode == 10) {
      viewer[0] = page.dots[sv::kBlack];
    } else {
      for (int i = 0; i < 3; ++i) viewer[i] = page.dots[i];
      if (mode == 12 || mode == 14) viewer[3] = page.dots[sv::kBlack];
      if (mode == 15 || mode == 20)
        for (int i = 0; i < 3; ++i) viewer[3 + i] = page.dots[sv::kPhoto1 + i];
    }
    // Counters 4 and 5 are copied from the engine for modes 13 and 14, so the comparison below
    // takes them as they are.
    if (mode == 13 || mode == 14) {
      // Counters 4 and 5 keep the unfolded yellow planes.
      viewer[4] = usage[4];
      viewer[5] = usage[5];
    }
    for (int i = 0; i < 6; ++i) EXPECT_EQ(usage[i], viewer[i]) << "counter " << i;
  }
}

// Each row names its case as c<number>_m<printed mode>. Fallback rows use media 9, 12 or 40, where
// the printed mode differs from the selected one, and keepBlack keeps mode 12 on media 40. The
// last four rows add a PrintDirection.
const Config kConfigs[] = {
    // name, selector, cartridges, quality, O2, fine, media, keep, D4, compress, printed mode
    {"c0_m10", 0, 1, 1, 0, 0, 0, 0, 8, 1, 10},
    {"c0_m11", 0, 3, 1, 0, 0, 0, 0, 5, 0, 11},
    {"c0_m12", 0, 4, 1, 0, 0, 0, 0, 8, 1, 12},
    {"c0_m12_d4_3", 0, 4, 1, 0, 0, 0, 0, 3, 1, 12},
    {"c0_m15", 0, 6, 1, 0, 0, 0, 0, 11, 1, 15},
    {"c0_m10_fallback", 0, 1, 1, 0, 0, 9, 0, 8, 1, 11},
    {"c0_m12_fallback", 0, 4, 1, 0, 0, 9, 0, 8, 0, 11},
    {"c1_m10", 2, 1, 1, 0, 0, 0, 0, 8, 1, 10},
    {"c1_m10_fine", 2, 1, 1, 0, 2, 0, 0, 8, 1, 10},
    {"c1_m10_o1", 2, 1, 1, 1, 0, 0, 0, 8, 1, 10},
    {"c1_m10_o2", 2, 1, 1, 2, 0, 0, 0, 8, 1, 10},
    {"c1_m11", 2, 3, 1, 0, 0, 0, 0, 8, 1, 11},
    {"c1_m11_fine", 2, 3, 1, 4, 2, 0, 0, 5, 1, 11},
    {"c1_m11_o1", 2, 3, 1, 1, 0, 0, 0, 8, 1, 11},
    {"c1_m11_o2", 2, 3, 1, 2, 0, 0, 0, 8, 0, 11},
    {"c1_m12", 2, 4, 1, 0, 0, 0, 0, 8, 1, 12},
    {"c1_m12_fine", 2, 4, 1, 5, 2, 0, 0, 11, 1, 12},
    {"c1_m12_o1", 2, 4, 1, 1, 0, 0, 0, 8, 1, 12},
    {"c1_m12_o2", 2, 4, 1, 2, 0, 0, 0, 8, 1, 12},
    {"c1_m12_o3", 2, 4, 1, 3, 0, 0, 0, 2, 1, 12},
    {"c1_m13", 2, 3, 2, 0, 0, 0, 0, 8, 1, 13},
    {"c1_m13_fine", 2, 3, 2, 0, 2, 0, 0, 8, 1, 13},
    {"c1_m13_o1", 2, 3, 2, 1, 0, 0, 0, 8, 1, 13},
    {"c1_m13_o3", 2, 3, 2, 3, 0, 0, 0, 12, 1, 13},
    {"c1_m14", 2, 4, 2, 0, 0, 0, 0, 8, 1, 14},
    {"c1_m14_fine", 2, 4, 2, 4, 2, 0, 0, 8, 1, 14},
    {"c1_m14_o1", 2, 4, 2, 1, 0, 0, 0, 8, 1, 14},
    {"c1_m14_o3", 2, 4, 2, 3, 0, 0, 0, 6, 0, 14},
    {"c1_m14_fallback", 2, 4, 2, 1, 0, 12, 0, 8, 1, 13},
    {"c1_m20", 2, 6, 2, 0, 0, 0, 0, 8, 1, 20},
    {"c1_m20_o1", 2, 6, 2, 1, 0, 0, 0, 8, 1, 20},
    {"c1_m20_o2", 2, 6, 2, 2, 0, 0, 0, 9, 1, 20},
    {"c1_m20_o3", 2, 6, 2, 3, 0, 0, 0, 8, 1, 20},
    {"c1_m12_fallback", 2, 4, 1, 0, 0, 40, 0, 8, 1, 11},
    {"c1_m12_keep", 2, 4, 1, 0, 0, 40, 1, 8, 1, 12},
    {"c2_m10", 3, 1, 1, 0, 0, 0, 0, 8, 1, 10},
    {"c2_m11", 3, 3, 1, 0, 0, 0, 0, 8, 1, 11},
    {"c2_m11_o2", 3, 3, 1, 2, 0, 0, 0, 8, 1, 11},
    {"c2_m12", 3, 4, 1, 0, 0, 0, 0, 4, 1, 12},
    {"c2_m12_o2", 3, 4, 1, 2, 0, 0, 0, 8, 0, 12},
    {"c2_m15", 3, 6, 1, 0, 0, 0, 0, 8, 1, 15},
    {"c4_m10", 5, 1, 1, 0, 0, 0, 0, 8, 1, 10},
    {"c4_m11", 5, 3, 1, 0, 0, 0, 0, 8, 1, 11},
    {"c4_m11_o2", 5, 3, 1, 2, 0, 0, 0, 8, 1, 11},
    {"c4_m12", 5, 4, 1, 0, 0, 0, 0, 10, 1, 12},
    {"c4_m15", 5, 6, 1, 0, 0, 0, 0, 8, 1, 15},
    {"c9_m10", 6, 1, 1, 0, 0, 0, 0, 8, 1, 10},
    {"c9_m11", 6, 3, 1, 0, 0, 0, 0, 8, 1, 11},
    {"c9_m12", 6, 4, 1, 0, 0, 0, 0, 8, 0, 12},
    {"c1_m12_dir3", 2, 4, 1, 0, 0, 0, 0, 8, 1, 12, 3},
    {"c1_m20_dir6", 2, 6, 2, 0, 0, 0, 0, 8, 0, 20, 6},
    {"c2_m12_dir2", 3, 4, 1, 0, 0, 0, 0, 8, 1, 12, 2},
    {"c0_m12_dir4", 0, 4, 1, 0, 0, 0, 0, 8, 0, 12, 4},
};

// Instantiates the round trip once for every config, named by configName.
INSTANTIATE_TEST_SUITE_P(Modes, RoundTrip, testing::ValuesIn(kConfigs), configName);

}  // namespace
