// What the engine tells its driver ahead of the rows: where the next band
// ends, and whether the band prints its black as composite black; the answer
// must be what the engine then does.
#include <gtest/gtest.h>

#include <vector>

#include "render/band_query.h"
#include "render/rc_exports.h"
#include "render/test_job.h"

namespace {

using qul::render::BandQuery;
using qul::render::testing::TestJob;

constexpr int kBytes = 8;  // a 64-pixel row at 300 dpi
constexpr int kRows = 64;

// Rows of the four planes of colour and black (C, M, Y, K), blank.
std::vector<uint8_t> blankPage() { return std::vector<uint8_t>(static_cast<size_t>(kRows) * 4 * kBytes, 0); }
uint8_t* plane(std::vector<uint8_t>& page, int row, int p) { return &page[(static_cast<size_t>(row) * 4 + p) * kBytes]; }

// Prints the page; the query's answers before the first row and at the
// first band's end go to `ahead` and `composite`.
std::vector<uint8_t> print(int resolution, std::vector<uint8_t>& page, qul::render::BandAhead* ahead = nullptr,
                           bool* composite = nullptr) {
  TestJob j;
  j.rec.resolution = static_cast<uint8_t>(resolution);
  EXPECT_EQ(RCStartDoc(j.job()), 1);
  EXPECT_EQ(RCStartPage(j.job()), 1);
  const BandQuery first(j.job());
  const qul::render::BandAhead band = first.nextBand();
  if (ahead) *ahead = band;
  bool colour = false;
  for (int r = 0; r < kRows; ++r) {
    const uint8_t* row = plane(page, r, 0);
    if (r <= band.lastRow) colour = colour || BandQuery(j.job()).rowHoldsColour(row, 0, kBytes);
    if (r == band.lastRow && composite) *composite = BandQuery(j.job()).printsCompositeBlack(colour);
    EXPECT_EQ(RCOutputStrip(j.job(), row, r, 0, kBytes), 1);
    if (r == band.lastRow && ahead) {
      EXPECT_EQ(BandQuery(j.job()).nextBand().firstRow, band.lastRow + 1);
    }
  }
  RCEndPage(j.job());
  RCEndDoc(j.job());
  return j.out;
}

TEST(BandQuery, TheBandAheadPrintsItsBlackAsTheEngineThenDoes) {
  // 300 dpi, colour and black: black on row 5, cyan on row 10, both in the
  // first band; the engine moves the black into cyan, magenta and yellow.
  std::vector<uint8_t> page = blankPage();
  plane(page, 5, 3)[2] = 0xF0;
  plane(page, 10, 0)[4] = 0x0F;
  qul::render::BandAhead band;
  bool composite = false;
  const std::vector<uint8_t> stream = print(0, page, &band, &composite);
  EXPECT_EQ(band.firstRow, 0);
  EXPECT_GE(band.lastRow, 10);
  EXPECT_LE(band.windowFirst, 5);
  EXPECT_GE(band.windowLast, 10);
  EXPECT_TRUE(composite);
  std::vector<uint8_t> moved = blankPage();
  for (int p = 0; p < 3; ++p) plane(moved, 5, p)[2] = 0xF0;
  plane(moved, 10, 0)[4] = 0x0F;
  EXPECT_EQ(print(0, moved), stream) << "the engine printed the black otherwise than it said";

  // Without colour in the band the black stays black.
  std::vector<uint8_t> blackOnly = blankPage();
  plane(blackOnly, 5, 3)[2] = 0xF0;
  print(0, blackOnly, nullptr, &composite);
  EXPECT_FALSE(composite);
  EXPECT_NE(print(0, blackOnly), print(0, moved));
}

TEST(BandQuery, OnlyThe300DpiColourAndBlackModeMovesBlack) {
  struct Case {
    int resolution, cartridges;
    bool mayMove;
  };
  for (const Case& c : {Case{0, 4, true}, Case{2, 4, false}, Case{0, 3, false}, Case{0, 1, false}}) {
    TestJob j;
    j.rec.resolution = static_cast<uint8_t>(c.resolution);
    j.rec.cartridges = static_cast<uint8_t>(c.cartridges);
    EXPECT_FALSE(BandQuery(j.job()).valid());  // no document yet
    ASSERT_EQ(RCStartDoc(j.job()), 1);
    ASSERT_EQ(RCStartPage(j.job()), 1);
    EXPECT_EQ(BandQuery(j.job()).blackMayMove(), c.mayMove) << c.resolution << " " << c.cartridges;
    RCEndDoc(j.job());
  }
}

}  // namespace
