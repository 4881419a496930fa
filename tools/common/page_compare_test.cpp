// The page comparison: its figures follow the difference, and resolution
// alone makes none.
#include <gtest/gtest.h>

#include <string>

#include "driver/colour/ink_model.h"
#include "tools/common/page_compare.h"

namespace {

using namespace qul::tools;
using qul::driver::decodeSrgb8;
using qul::driver::encodeSrgb8;

TEST(PageCompare, FiguresFollowTheDifference) {
  RgbImage doc = RgbImage::blank(300, 300);
  // A grey square in the middle of a 1 x 1 inch page.
  for (int y = 100; y < 200; ++y)
    for (int x = 100; x < 200; ++x) doc.row(y)[x * 3] = doc.row(y)[x * 3 + 1] = doc.row(y)[x * 3 + 2] = 128;
  CompareResult same;
  std::string error;
  ASSERT_TRUE(comparePages({&doc, 300, 300}, {&doc, 300, 300}, {}, same, error)) << error;
  EXPECT_LT(same.maxDe, 0.01);
  // The printed page at half the resolution, with the square tinted red.
  RgbImage printed = RgbImage::blank(150, 150);
  for (int y = 50; y < 100; ++y)
    for (int x = 50; x < 100; ++x) {
      uint8_t* p = printed.row(y) + x * 3;
      p[0] = 150;
      p[1] = p[2] = 120;
    }
  CompareResult diff;
  ASSERT_TRUE(comparePages({&doc, 300, 300}, {&printed, 150, 150}, {}, diff, error)) << error;
  const uint8_t grey[3] = {128, 128, 128}, tint[3] = {150, 120, 120};
  const double inside = deltaE2000(labOfSrgb(grey), labOfSrgb(tint));
  EXPECT_NEAR(diff.maxDe, inside, 0.5);
  EXPECT_GT(diff.p95De, inside * 0.8);  // the square is more than 5 % of the page
  EXPECT_LT(diff.meanDe, inside * 0.3);
  // The worst 10 mm region lies on the square (8.5 mm to 16.9 mm).
  EXPECT_GT(diff.worstXMm, 8.5 - 10);
  EXPECT_LT(diff.worstXMm, 16.9);
  EXPECT_EQ(diff.sideBySide.height, diff.gridHeight);
  EXPECT_FALSE(comparePages({&doc, 0, 300}, {&doc, 300, 300}, {}, diff, error));
}

TEST(PageCompare, APageAtHalfTheResolutionComparesAsTheSame) {
  // Black bars on white whose edges fall anywhere, also inside a pixel of the
  // half-resolution copy, which is that page averaged in linear light (as the
  // stream viewer's preview averages device pixels). Each cell must average
  // the same area of both, or every edge counts as moved.
  RgbImage doc = RgbImage::blank(600, 600);
  for (int y = 0; y < 600; ++y)
    for (int x = 0; x < 600; ++x)
      if ((y % 37) < 11 + (x / 97) || (x % 29) < 5) doc.row(y)[x * 3] = doc.row(y)[x * 3 + 1] = doc.row(y)[x * 3 + 2] = 0;
  RgbImage half = RgbImage::blank(300, 300);
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 300; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        double sum = 0;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) sum += decodeSrgb8(doc.row(2 * y + dy)[(2 * x + dx) * 3 + ch]);
        half.row(y)[x * 3 + ch] = encodeSrgb8(sum / 4);
      }
  CompareResult r;
  std::string error;
  ASSERT_TRUE(comparePages({&doc, 300, 300}, {&half, 150, 150}, {}, r, error)) << error;
  // What is left is where an edge lies inside a half-resolution pixel, which
  // that copy no longer knows (counting pixels whole in the cell of their
  // centre gave a mean of 1.5 and a worst of 8.2 here).
  EXPECT_LT(r.meanDe, 0.3);
  EXPECT_LT(r.maxDe, 3);
}

}  // namespace
