/*
 * Tests the ink-split resource the way a caller reads it. The resource is looked up by name and
 * type in the engine's own module, checked to be 7680 bytes, then indexed as six sets of five
 * 256-byte curves. One test pins tuned values of set 0 and which sets repeat. The other checks the
 * shape of every curve in every set.
 */
#include "render/kcm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace qul::render;

namespace {

const uint8_t* kcmArrays() {
  qul::ModuleBase own = kcmOwnModule();
  qul::HRSRC found = qul::FindResource(own, kKcmResourceName, kKcmResourceType);
  // A missing resource or a wrong size yields null, which the first test asserts against before
  // reading.
  if (found == nullptr || qul::SizeofResource(own, found) != 7680u) return nullptr;
  return static_cast<const uint8_t*>(qul::LockResource(qul::LoadResource(own, found)));
}

// For example, set 1 light magenta starts at 1280 + 3*256 = 2048.
const uint8_t* curveOf(int set, int curve) { return kcmArrays() + set * 1280 + curve * 256; }

// max_element returns the first maximum, so a flat top reports its left end.
int peakAt(const uint8_t* c) { return static_cast<int>(std::max_element(c, c + 256) - c); }

}  // namespace

TEST(KcmArrays, TheEngineCarriesSixTableSetsOfFiveCurves) {
  ASSERT_NE(kcmArrays(), nullptr);
  // Set 0 as tuned: dark cyan and light cyan every 16th entry.
  const int dark[16] = {0, 0, 0, 0, 0, 0, 0, 6, 19, 38, 58, 79, 101, 127, 159, 203};
  const int light[16] = {0, 18, 37, 61, 91, 124, 163, 190, 181, 145, 105, 71, 40, 9, 0, 0};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(curveOf(0, kDarkCyan)[16 * i], dark[i]) << 16 * i;
    EXPECT_EQ(curveOf(0, kLightCyan)[16 * i], light[i]) << 16 * i;
  }
  // 113 lies off the 16-step grid; it is the extra point of kLight0.
  EXPECT_EQ(curveOf(0, kLightCyan)[113], 191);
  EXPECT_EQ(peakAt(curveOf(0, kLightCyan)), 113);
  // Sets 3 and 5 repeat sets 2 and 0.
  EXPECT_EQ(std::memcmp(curveOf(3, 0), curveOf(2, 0), 1280), 0);
  EXPECT_EQ(std::memcmp(curveOf(5, 0), curveOf(0, 0), 1280), 0);
  EXPECT_NE(std::memcmp(curveOf(1, 0), curveOf(0, 0), 1280), 0);
}

TEST(KcmArrays, CurvesHaveTheirShapes) {
  for (int set = 0; set < 6; ++set) {
    for (int curve : {kDarkCyan, kDarkMagenta}) {
      const uint8_t* c = curveOf(set, curve);
      EXPECT_EQ(c[0], 0);
      EXPECT_EQ(c[32], 0) << "dark inks stay out of the highlights, set " << set;
      EXPECT_EQ(c[255], 255);
      EXPECT_TRUE(std::is_sorted(c, c + 256)) << set;
    }
    for (int curve : {kLightCyan, kLightMagenta}) {
      const uint8_t* c = curveOf(set, curve);
      const int peak = peakAt(c);
      EXPECT_GT(peak, 64) << set;
      EXPECT_LT(peak, 192) << set;
      EXPECT_TRUE(std::is_sorted(c, c + peak)) << set;
      // The check splits at the peak: values are non-decreasing before it and non-increasing from
      // it on.
      EXPECT_TRUE(std::is_sorted(c + peak, c + 256, std::greater<>())) << set;
      EXPECT_EQ(c[0], 0);
      EXPECT_EQ(c[255], 0);
      if (set == 4) {
        EXPECT_GE(c[peak], 40) << "set 4 has weak light inks";
        EXPECT_LE(c[peak], 50) << "set 4 has weak light inks";
      } else {
        EXPECT_GT(c[peak], 150) << set;
      }
    }
    const uint8_t* y = curveOf(set, kYellow);
    EXPECT_EQ(y[0], 0);
    EXPECT_EQ(y[255], 255);
    for (int i = 1; i < 256; ++i) {
      EXPECT_GE(y[i], y[i - 1]);
      EXPECT_LE(y[i] - y[i - 1], 2) << "yellow rises smoothly";
    }
  }
}
