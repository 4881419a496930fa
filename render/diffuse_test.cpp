#include "render/diffuse.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "render/diffuse_tables.h"
#include "render/diffuse_variants.h"
#include "render/kcm.h"

using namespace qul::render;

namespace {

// A document for the length of a test.
struct Doc {
  DiffusionContext* ctx = qnDiffuseStartDoc();
  Doc() { EXPECT_NE(ctx, nullptr); }
  ~Doc() { qnDiffuseEndDoc(ctx); }
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
};

bool bitAt(const uint8_t* plane, int p) { return (plane[p >> 3] >> (7 - (p & 7))) & 1; }

int countBits(const uint8_t* bytes, std::size_t n) {
  int c = 0;
  for (std::size_t i = 0; i < n; ++i) c += __builtin_popcount(bytes[i]);
  return c;
}

struct Setting {
  const char* name;
  int inkCount;
  int tableSet;
  int resolutionCode;
  int bandRows;
};

constexpr Setting kSettings[] = {
    {"M5", 1, 0, 5, 1}, {"M4", 1, 0, 4, 1}, {"F5a", 4, 0, 5, 1}, {"F5b", 4, 2, 5, 1},
    {"F8", 4, 0, 5, 16}, {"F4", 4, 0, 4, 1}, {"S5", 6, 0, 5, 1},  {"S4", 6, 0, 4, 1},
    {"S2", 6, 0, 2, 1}, {"S1", 6, 0, 1, 1},
};

Variant variantOf(const Setting& s) {
  Variant v{};
  EXPECT_TRUE(selectVariant(s.inkCount, s.resolutionCode, s.bandRows, s.tableSet, v));
  return v;
}

}  // namespace

// ---- tables --------------------------------------------------------------------

TEST(DiffuseTables, NoiseHoldsEveryValueFourTimesStartingAsTunedWithScaledCopies) {
  const auto& noise = noiseTable();
  const int start[16] = {178, 192, 37, 86, 55, 50, 160, 50, 162, 164, 169, 117, 247, 7, 169, 170};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(noise[i], start[i]) << i;
  std::vector<int> seen(257, 0);
  for (int i = 0; i < kNoiseEntries; ++i) {
    ASSERT_GE(noise[i], 1);
    ASSERT_LE(noise[i], 256);
    ++seen[noise[i]];
    EXPECT_EQ(noise[kNoiseEntries + i], 2 * noise[i]);
    EXPECT_EQ(noise[2 * kNoiseEntries + i], 4 * noise[i]);
  }
  for (int v = 1; v <= 256; ++v) EXPECT_EQ(seen[v], 4) << v;
}

TEST(DiffuseTables, ThresholdTablesKeepTheTunedEntries) {
  struct Row {
    Table table;
    int first[12];
    int coarse[8];  // entries 32, 64, ..., 224, 255
  };
  const Row rows[] = {
      {Table::A, {0, 14, 15, 16, 30, 31, 31, 46, 47, 38, 38, 46}, {102, 161, 207, 277, 346, 411, 482, 470}},
      {Table::B, {0, 15, 30, 31, 47, 38, 46, 54, 62, 70, 78, 86}, {161, 277, 411, 471, 594, 698, 804, 914}},
      {Table::C, {0, 31, 63, 95, 126, 154, 180, 203, 225, 244, 262, 278}, {357, 440, 499, 591, 673, 749, 823, 892}},
      {Table::D, {0, 15, 31, 47, 63, 77, 90, 101, 112, 122, 131, 139}, {178, 248, 296, 315, 355, 392, 411, 430}},
      {Table::E, {0, 30, 47, 46, 62, 62, 78, 93, 102, 117, 103, 114}, {277, 471, 698, 811, 916, 1165, 1214, 1119}},
      {Table::F, {0, 47, 62, 78, 102, 103, 123, 141, 161, 178, 200, 193}, {471, 918, 1165, 1127, 1789, 1763, 2096, 1585}},
      {Table::G, {0, 62, 102, 123, 161, 200, 207, 241, 277, 313, 346, 381}, {918, 1127, 1763, 1598, 2079, 1887, 2944, 3825}},
  };
  const int coarseAt[8] = {32, 64, 96, 128, 160, 192, 224, 255};
  for (const Row& r : rows) {
    const auto& t = thresholds(r.table);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(t[i], r.first[i]) << int(r.table) << " @" << i;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(t[coarseAt[i]], r.coarse[i]) << int(r.table) << " @" << coarseAt[i];
    // Between the tuned entries the table follows them: never far outside
    // the range of its two neighbouring tuned values.
    for (int i = 0; i < 8; ++i) {
      const int lo = i == 0 ? 11 : coarseAt[i - 1];
      const int hi = coarseAt[i];
      const int a = std::min(t[lo], t[hi]);
      const int b = std::max(t[lo], t[hi]);
      for (int x = lo; x <= hi; ++x) {
        EXPECT_GE(t[x], a - a / 9) << int(r.table) << " @" << x;
        EXPECT_LE(t[x], b) << int(r.table) << " @" << x;
      }
    }
  }
}

// Every kernel divides a multiple of 16 exactly: below, behind and the part
// kept in the accumulator are the kernel's sixteenths.
TEST(DiffuseTables, KernelsSplitTheErrorInTheirSixteenths) {
  struct Row {
    int below, behind, kept;
  };
  const Row rows[17] = {{0, 0, 0},  {1, 2, 13}, {2, 2, 12}, {2, 3, 11}, {2, 4, 10}, {2, 5, 9},
                        {4, 4, 8},  {4, 5, 7},  {3, 6, 7},  {5, 5, 6},  {2, 6, 8},  {3, 5, 8},
                        {4, 6, 6},  {1, 0, 15}, {1, 1, 14}, {2, 1, 13}, {3, 2, 11}};
  for (int n = 1; n <= 16; ++n) {
    for (int e : {1600, -1600}) {
      const Split s = split(kernel(n), e);
      EXPECT_EQ(s.below, rows[n].below * e / 16) << "kernel " << n;
      EXPECT_EQ(s.behind, rows[n].behind * e / 16) << "kernel " << n;
      EXPECT_EQ(e - s.below - s.behind, rows[n].kept * e / 16) << "kernel " << n;
    }
  }
  // Shifts round toward minus infinity and the accumulator keeps the rest.
  const Split s = split(kernel(3), 11950);
  EXPECT_EQ(s.below, 1493);
  EXPECT_EQ(s.behind, 2239);
  const Split n = split(kernel(3), -270);
  EXPECT_EQ(n.below, -34);
  EXPECT_EQ(n.behind, -51);
}

// The loops split e with one multiply per share and a table of remainders; it
// must agree with the kernel's shifts for every error, negative ones included.
TEST(DiffuseTables, FastKernelsAgreeWithTheShifts) {
  for (int n = 1; n <= 16; ++n) {
    for (int32_t e = -70000; e <= 70000; ++e) {
      const Split a = split(kernel(n), e);
      const Split b = split(fastKernel(n), e);
      ASSERT_EQ(a.below, b.below) << "kernel " << n << " e " << e;
      ASSERT_EQ(a.behind, b.behind) << "kernel " << n << " e " << e;
    }
  }
}

TEST(DiffuseTables, MapsAndNoiseScalesChangeAtTheTunedBoundaries) {
  struct Probe {
    Table table;
    int amount;
    int kernelNumber;
    int noiseScale;
  };
  const Probe probes[] = {
      {Table::A, 30, 3, 0},   {Table::A, 103, 4, 0},  {Table::A, 104, 5, 0},  {Table::A, 255, 6, 0},
      {Table::B, 209, 8, 0},  {Table::B, 218, 6, 0},  {Table::C, 18, 13, 0},  {Table::C, 164, 16, 0},
      {Table::D, 242, 16, 0}, {Table::E, 248, 9, 0},  {Table::E, 249, 9, 2},  {Table::E, 251, 6, 2},
      {Table::F, 125, 9, 2},  {Table::F, 126, 6, 2},  {Table::F, 140, 10, 0}, {Table::F, 174, 6, 1},
      {Table::F, 255, 12, 2}, {Table::G, 0, 2, 0},    {Table::G, 87, 6, 1},   {Table::G, 222, 7, 0},
      {Table::G, 168, 6, 1},  {Table::G, 186, 9, 2},  {Table::G, 193, 9, 0},  {Table::G, 254, 2, 0},
  };
  for (const Probe& p : probes) {
    EXPECT_EQ(kernelMap(p.table)[p.amount], p.kernelNumber) << int(p.table) << " @" << p.amount;
    EXPECT_EQ(noiseScales(p.table)[p.amount], p.noiseScale) << int(p.table) << " @" << p.amount;
  }
}

// ---- the worked example and the directions ---------------------------------------

// M5, one pixel of amount 30 on a clean page, all accumulators at 16000.
// Rightward pass (kernel 3 for amount 30, limit T-a[30] = 96 plus noise 1...256):
//   p0: 16000 + 30 = 16030, dot: e = 11950, below 1493 -> entry 1, behind 2239 -> guard 0
//   p1: 11950 - 3732 + 30 = 8248, dot: e = 4168, below 521 -> entry 2, behind 781 -> entry 1
//   p2: 2866 + 30 = 2896, dot: e = -1184, below -148 -> entry 3, behind -222 -> entry 2
//   p3: -814 + 30 = -784, no dot: below -98 -> entry 4, behind -147 -> entry 3; acc -539
//   guard folded: entry 1 = 1493 + 781 + 2239 = 4513
// Leftward pass:
//   p3: -539 - 98 + 30 = -607: below -76 -> entry 4, behind -114 -> guard 5; acc -417
//   p2: -417 - 295 + 30 = -682: below -86 -> entry 3, behind -129 -> entry 4; acc -467
//   p1: -467 + 299 + 30 = -138: below -18 -> entry 2, behind -27 -> entry 3; acc -93
//   p0: -93 + 4513 + 30 = 4450, dot: e = 370, below 46 -> entry 1, behind 69 -> entry 2; acc 255
//   guard folded: entry 4 = -205 - 114 = -319
// Every decision is clear of the noise, so the result is exact.
TEST(Diffuse, WorkedBlackExampleAt2400Dpi) {
  Doc doc;
  ASSERT_EQ(qnDiffuseStartPage(doc.ctx, 1, 0, 5, 1), 1);
  for (int32_t& a : doc.ctx->accumulators) a = 16000;
  const uint8_t px[1] = {30};
  const uint8_t* out = qnDiffuse(0, 0, 1, px, 0, 64, doc.ctx);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out[0], 0xE0);  // positions 0, 1, 2 (position 0 from both passes)
  const int16_t* err = doc.ctx->errorRows[3];
  const int16_t expected[6] = {0, 46, 51, -113, -319, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(err[i], expected[i]) << "entry " << i;
  EXPECT_EQ(doc.ctx->accumulators[5], 255);
  // Black uses slot 5 / row 3 only.
  for (int slot = 0; slot < 5; ++slot) EXPECT_EQ(doc.ctx->accumulators[slot], 16000);
  for (int row : {0, 1, 2, 4, 5}) EXPECT_EQ(doc.ctx->errorRows[row][1], 0);
}

TEST(Diffuse, AmountZeroNeverPrintsWhateverTheError) {
  for (const Setting& s : kSettings) {
    Doc doc;
    ASSERT_EQ(qnDiffuseStartPage(doc.ctx, s.inkCount, s.tableSet, s.resolutionCode, s.bandRows), 1);
    const VariantInfo& info = variantInfo(variantOf(s));
    const int pixels = 256;
    std::vector<uint8_t> row(static_cast<std::size_t>(pixels * info.bytesPerPixel), 0);
    const int width = pixels * info.subPositions;
    for (int r = 0; r < 4; ++r) {
      for (int32_t& a : doc.ctx->accumulators) a = 30000;
      for (int16_t* e : doc.ctx->errorRows) std::fill(e, e + kErrorEntries, int16_t{20000});
      const uint8_t* out = qnDiffuse(r, 0, static_cast<int>(row.size()), row.data(), 0, width, doc.ctx);
      ASSERT_NE(out, nullptr) << s.name;
      EXPECT_EQ(countBits(out, kOutputBytes), 0) << s.name << " row " << r;
    }
  }
}

TEST(Diffuse, BlackOnlyAt1200DpiPrintsAboutOneDotPerTwoPixelsAtFullBlack) {
  Doc doc;
  ASSERT_EQ(qnDiffuseStartPage(doc.ctx, 1, 0, 4, 1), 1);
  const int pixels = 2048;
  std::vector<uint8_t> row(pixels, 255);
  long dots = 0;
  const int rows = 16;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* out = qnDiffuse(r, 0, pixels, row.data(), 0, pixels * 2, doc.ctx);
    ASSERT_NE(out, nullptr);
    dots += countBits(out, pixels * 2 / 8);
  }
  // 2 positions x 4 x 255 per pixel against a dot of 4080: half a dot per pixel.
  EXPECT_NEAR(static_cast<double>(dots) / (rows * pixels), 0.5, 0.005);
}

namespace {

// An even and an odd row whose noise seeds are equal, so that a leftward and a
// rightward pass see the same noise sequence.
std::pair<int, int> rowsWithEqualSeeds() {
  const auto& noise = noiseTable();
  for (int even = 0; even < kNoiseEntries; even += 2) {
    for (int odd = 1; odd < kNoiseEntries; odd += 2) {
      if (noise[even] == noise[odd]) return {even, odd};
    }
  }
  ADD_FAILURE() << "no even and odd row share a noise seed";
  return {0, 1};
}

}  // namespace

// Row 0 runs right to left, row 1 left to right: a row and its mirror image,
// under the same noise sequence, give mirrored dots and mirrored error rows.
TEST(Diffuse, SerpentineRowsAlternateDirectionAndMirrorEachOther) {
  const auto [evenRow, oddRow] = rowsWithEqualSeeds();
  for (const Setting& s : kSettings) {
    const Variant v = variantOf(s);
    const VariantInfo& info = variantInfo(v);
    if (info.doublePass) continue;
    const int pixels = 96;
    const int bpp = info.bytesPerPixel;
    std::vector<uint8_t> row(static_cast<std::size_t>(pixels * bpp));
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>((i * 37 + i / 7 * 11) % 256);
    if (bpp == 4) {
      for (int p = 0; p < pixels; ++p) row[p * 4 + 3] = std::min({row[p * 4], row[p * 4 + 1], row[p * 4 + 2], uint8_t(40)});
    }
    std::vector<uint8_t> mirrored(row.size());
    for (int p = 0; p < pixels; ++p) {
      std::copy_n(&row[p * bpp], bpp, &mirrored[(pixels - 1 - p) * bpp]);
    }
    Doc left, right;
    ASSERT_EQ(qnDiffuseStartPage(left.ctx, s.inkCount, s.tableSet, s.resolutionCode, s.bandRows), 1);
    ASSERT_EQ(qnDiffuseStartPage(right.ctx, s.inkCount, s.tableSet, s.resolutionCode, s.bandRows), 1);
    for (int32_t& a : left.ctx->accumulators) a = 3000;
    for (int32_t& a : right.ctx->accumulators) a = 3000;
    const int width = pixels * info.subPositions;
    const int stride = width / 8;
    std::vector<uint8_t> outLeft(kOutputBytes);
    const uint8_t* l = qnDiffuse(evenRow, 0, pixels * bpp, mirrored.data(), 0, width, left.ctx);
    ASSERT_NE(l, nullptr);
    std::copy_n(l, kOutputBytes, outLeft.begin());
    const uint8_t* r = qnDiffuse(oddRow, 0, pixels * bpp, row.data(), 0, width, right.ctx);
    ASSERT_NE(r, nullptr);

    const int last = width - 1;
    int dots = 0;
    for (int plane = 0; plane < info.planes; ++plane) {
      for (int p = 0; p <= last; ++p) {
        const bool a = bitAt(r + plane * stride, p);
        dots += a;
        ASSERT_EQ(a, bitAt(outLeft.data() + plane * stride, last - p))
            << s.name << " plane " << plane << " position " << p;
      }
    }
    EXPECT_GT(dots, 0) << s.name;
    for (int e = 0; e < kChannelSlots; ++e) {
      for (int p = 0; p <= last; ++p) {
        ASSERT_EQ(right.ctx->errorRows[e][p + 1], left.ctx->errorRows[e][last - p + 1])
            << s.name << " row " << e << " position " << p;
      }
      EXPECT_EQ(right.ctx->accumulators[e], left.ctx->accumulators[e]) << s.name;
    }
  }
}

TEST(Diffuse, SerpentineRowZeroStartsAtTheRightAndRowOneAtTheLeft) {
  const int pixels = 64;
  const int last = pixels * 2 - 1;
  for (int row : {0, 1, 2, 3}) {
    Doc doc;
    ASSERT_EQ(qnDiffuseStartPage(doc.ctx, 1, 0, 4, 1), 1);
    doc.ctx->accumulators[5] = 5000;  // spent by the first position the pass reaches
    std::vector<uint8_t> px(pixels, 10);
    const uint8_t* out = qnDiffuse(row, 0, pixels, px.data(), 0, pixels * 2, doc.ctx);
    ASSERT_NE(out, nullptr);
    const bool rightToLeft = row % 2 == 0;
    EXPECT_TRUE(bitAt(out, rightToLeft ? last : 0)) << "row " << row;
    EXPECT_FALSE(bitAt(out, rightToLeft ? 0 : last)) << "row " << row;
  }
}

// A double-pass row is the OR of a rightward pass and a leftward pass over the
// same pixels, the second starting from what the first left behind.
TEST(Diffuse, DoublePassRowsOrBothPassesIntoOneRow) {
  for (const Setting& s : kSettings) {
    const Variant v = variantOf(s);
    const VariantInfo& info = variantInfo(v);
    if (!info.doublePass) continue;
    const int pixels = 128;
    const int bpp = info.bytesPerPixel;
    std::vector<uint8_t> row(static_cast<std::size_t>(pixels * bpp));
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(60 + (i * 53) % 190);
    if (bpp == 4) {
      for (int p = 0; p < pixels; ++p) row[p * 4 + 3] = static_cast<uint8_t>(p % 3 == 0 ? 50 : 0);
    }
    const int width = pixels * info.subPositions;
    const int stride = width / 8;
    const int rowNumber = 7;

    Doc whole, parts;
    for (Doc* d : {&whole, &parts}) {
      ASSERT_EQ(qnDiffuseStartPage(d->ctx, s.inkCount, s.tableSet, s.resolutionCode, s.bandRows), 1);
    }
    const uint8_t* out = qnDiffuse(rowNumber, 0, pixels * bpp, row.data(), 0, width, whole.ctx);
    ASSERT_NE(out, nullptr);

    std::vector<uint8_t> first(kOutputBytes, 0), second(kOutputBytes, 0);
    uint32_t idx = static_cast<uint32_t>(noiseTable()[rowNumber]);
    RowJob job{rowNumber, row.data(), 0, pixels, {}};
    for (int p = 0; p < info.planes; ++p) job.planes[p] = first.data() + p * stride;
    diffusePass(v, *parts.ctx, job, true, idx);
    for (int p = 0; p < info.planes; ++p) job.planes[p] = second.data() + p * stride;
    diffusePass(v, *parts.ctx, job, false, idx);

    int onlyFirst = 0, onlySecond = 0;
    for (int i = 0; i < info.planes * stride; ++i) {
      ASSERT_EQ(out[i], first[i] | second[i]) << s.name << " byte " << i;
      onlyFirst += __builtin_popcount(first[i] & ~second[i] & 0xFF);
      onlySecond += __builtin_popcount(second[i] & ~first[i] & 0xFF);
    }
    EXPECT_GT(onlyFirst, 0) << s.name;
    EXPECT_GT(onlySecond, 0) << s.name;
    for (int e = 0; e < kChannelSlots; ++e) {
      EXPECT_EQ(whole.ctx->accumulators[e], parts.ctx->accumulators[e]) << s.name;
      EXPECT_TRUE(std::equal(whole.ctx->errorRows[e], whole.ctx->errorRows[e] + kErrorEntries,
                             parts.ctx->errorRows[e]))
          << s.name;
    }
  }
}

// What the accumulator holds at the end of a row is spent at the first
// position of the next call. Amount 0 keeps the noise out of it: kernel 1
// (amount 0 at 1200 dpi) puts e>>4 below the first position.
TEST(Diffuse, ErrorLeftAtTheEndOfARowFlowsIntoTheNextCall) {
  Doc doc;
  ASSERT_EQ(qnDiffuseStartPage(doc.ctx, 1, 0, 4, 1), 1);
  std::vector<uint8_t> dark(32, 200), blank(32, 0);
  ASSERT_NE(qnDiffuse(1, 0, 32, dark.data(), 0, 64, doc.ctx), nullptr);
  const int32_t carried = doc.ctx->accumulators[5];
  ASSERT_NE(carried, 0);
  // Row 2 runs right to left: position 63 (entry 64) comes first, then 62.
  const int32_t e63 = carried + doc.ctx->errorRows[3][64];
  const Split s63 = split(kernel(1), e63);
  const int32_t e62 = e63 - s63.below - s63.behind + doc.ctx->errorRows[3][63];
  ASSERT_NE(qnDiffuse(2, 0, 32, blank.data(), 0, 64, doc.ctx), nullptr);
  // Entry 64: below of 63, behind of 62, and the guard (behind of 63) folded in.
  EXPECT_EQ(doc.ctx->errorRows[3][64], s63.below + split(kernel(1), e62).behind + s63.behind);
  EXPECT_EQ(doc.ctx->errorRows[3][65], 0);
}

// ---- the joint cyan/magenta decision -------------------------------------------

namespace {

// Positions (over all rows) holding both a cyan and a magenta dot, and all dots.
struct JointCount {
  long both = 0;
  long cyan = 0;
  long magenta = 0;
};

JointCount runFourInk(const Setting& s, uint8_t c, uint8_t m, bool perPass) {
  Doc doc;
  EXPECT_EQ(qnDiffuseStartPage(doc.ctx, s.inkCount, s.tableSet, s.resolutionCode, s.bandRows), 1);
  const Variant v = variantOf(s);
  const VariantInfo& info = variantInfo(v);
  const int pixels = 256;
  std::vector<uint8_t> row(pixels * 4);
  for (int p = 0; p < pixels; ++p) {
    row[p * 4] = c;
    row[p * 4 + 1] = m;
    row[p * 4 + 2] = 0;
    row[p * 4 + 3] = 0;
  }
  const int width = pixels * info.subPositions;
  const int stride = width / 8 * s.bandRows;
  JointCount n;
  std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(kOutputBytes), std::vector<uint8_t>(kOutputBytes)};
  for (int r = 0; r < 64; ++r) {
    std::vector<const uint8_t*> outs;
    if (perPass) {
      // Each pass on its own: the decision is made per pass.
      uint32_t idx = static_cast<uint32_t>(noiseTable()[r]);
      for (int k = 0; k < 2; ++k) {
        std::fill(buffers[k].begin(), buffers[k].end(), 0);
        RowJob job{r, row.data(), 0, pixels, {}};
        for (int p = 0; p < info.planes; ++p) job.planes[p] = buffers[k].data() + p * stride;
        diffusePass(v, *doc.ctx, job, k == 0, idx);
        outs.push_back(buffers[k].data());
      }
    } else {
      const uint8_t* out = qnDiffuse(r, 0, pixels * 4, row.data(), 0, width, doc.ctx);
      EXPECT_NE(out, nullptr);
      if (out == nullptr) return n;
      outs.push_back(out);
    }
    for (const uint8_t* out : outs) {
      for (int p = 0; p < width; ++p) {
        const bool cy = bitAt(out, p);
        const bool ma = bitAt(out + stride, p);
        n.both += cy && ma;
        n.cyan += cy;
        n.magenta += ma;
      }
    }
  }
  return n;
}

}  // namespace

TEST(Diffuse, CyanAndMagentaBelow48AreDecidedTogether) {
  for (const Setting& s : kSettings) {
    if (s.inkCount != 4) continue;
    const bool doublePass = variantInfo(variantOf(s)).doublePass;
    // At 40 each pass places at most one of the two at a position...
    const JointCount at40 = runFourInk(s, 40, 40, doublePass);
    EXPECT_EQ(at40.both, 0) << s.name;
    EXPECT_GT(at40.cyan, 0) << s.name;
    EXPECT_GT(at40.magenta, 0) << s.name;
    // ...at 48 each is decided on its own and both land together somewhere.
    const JointCount at48 = runFourInk(s, 48, 48, doublePass);
    EXPECT_GT(at48.both, 0) << s.name;
  }
}

TEST(Diffuse, JointDecisionPrintsOnlyTheInkThatIsThere) {
  for (const Setting& s : kSettings) {
    if (s.inkCount != 4) continue;
    const JointCount cyanOnly = runFourInk(s, 40, 0, false);
    EXPECT_GT(cyanOnly.cyan, 0) << s.name;
    EXPECT_EQ(cyanOnly.magenta, 0) << s.name;
    const JointCount magentaOnly = runFourInk(s, 0, 40, false);
    EXPECT_EQ(magentaOnly.cyan, 0) << s.name;
    EXPECT_GT(magentaOnly.magenta, 0) << s.name;
  }
}

// ---- pages, curves and refusals -------------------------------------------------

TEST(DiffusePage, TableSetsOutsideOneToFiveUseCurveBlockZero) {
  Doc doc;
  ASSERT_EQ(qnDiffuseStartPage(doc.ctx, 6, 0, 4, 1), 1);
  const uint8_t* block0 = doc.ctx->kcmCurves[0];
  ASSERT_NE(block0, nullptr);
  for (int c = 0; c < 5; ++c) EXPECT_EQ(doc.ctx->kcmCurves[c], block0 + c * 256);
  for (int set : {7, -1, 6, 0}) {
    ASSERT_EQ(qnDiffuseStartPage(doc.ctx, 6, set, 4, 1), 1);
    EXPECT_EQ(doc.ctx->kcmCurves[0], block0) << set;
    EXPECT_EQ(doc.ctx->tableSet, set);
  }
  for (int set = 1; set <= 5; ++set) {
    ASSERT_EQ(qnDiffuseStartPage(doc.ctx, 6, set, 4, 1), 1);
    for (int c = 0; c < 5; ++c) EXPECT_EQ(doc.ctx->kcmCurves[c], block0 + set * 1280 + c * 256);
  }
}

TEST(DiffusePage, StartPageClearsTheRunningError) {
  Doc doc;
  ASSERT_EQ(qnDiffuseStartPage(doc.ctx, 4, 0, 4, 1), 1);
  std::vector<uint8_t> row(64 * 4, 120);
  ASSERT_NE(qnDiffuse(0, 0, 256, row.data(), 0, 128, doc.ctx), nullptr);
  ASSERT_EQ(qnDiffuseStartPage(doc.ctx, 4, 0, 4, 1), 1);
  for (int e = 0; e < kChannelSlots; ++e) {
    EXPECT_EQ(doc.ctx->accumulators[e], 0);
    EXPECT_TRUE(std::all_of(doc.ctx->errorRows[e], doc.ctx->errorRows[e] + kErrorEntries,
                            [](int16_t v) { return v == 0; }));
  }
}

TEST(DiffusePage, SixInkPageFailsWhenTheCurvesCannotBeFound) {
  Doc doc;
  ASSERT_EQ(qnDiffuseStartPage(doc.ctx, 4, 3, 4, 1), 1);
  // A module without the "KcmArrays" resource: the C library (the test
  // program itself carries the engine, resources and all).
  qul::ModuleBase program = qul::moduleBaseOf(reinterpret_cast<const void*>(&::getpid));
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(startPage(doc.ctx, 6, 0, 2, 1, program), 0);
  EXPECT_EQ(doc.ctx->inkCount, 4);
  EXPECT_EQ(doc.ctx->tableSet, 3);
  EXPECT_EQ(doc.ctx->kcmCurves[0], nullptr);
  // Four-ink pages need no resource.
  EXPECT_EQ(startPage(doc.ctx, 4, 0, 4, 1, program), 1);
  EXPECT_EQ(startPage(doc.ctx, 6, 0, 4, 1, kcmOwnModule()), 1);
}

TEST(DiffusePage, CombinationsWithoutAVariantReturnNullAndChangeNothing) {
  const Setting none[] = {
      {"black 600", 1, 0, 2, 1}, {"black 300", 1, 0, 1, 1}, {"six 0", 6, 0, 0, 1},
      {"six 3", 6, 0, 3, 1},     {"four 600", 4, 0, 2, 1}, {"four 300", 0, 0, 1, 1},
      {"four 9", 3, 1, 9, 16},
  };
  for (const Setting& s : none) {
    Doc doc;
    ASSERT_EQ(qnDiffuseStartPage(doc.ctx, s.inkCount, s.tableSet, s.resolutionCode, s.bandRows), 1);
    std::memset(doc.ctx->output, 0xA5, kOutputBytes);
    doc.ctx->accumulators[0] = 77;
    std::vector<uint8_t> row(64 * 4, 200);
    EXPECT_EQ(qnDiffuse(0, 0, 256, row.data(), 0, 256, doc.ctx), nullptr) << s.name;
    EXPECT_EQ(doc.ctx->output[kOutputBytes - 1], 0xA5) << s.name;
    EXPECT_EQ(doc.ctx->accumulators[0], 77) << s.name;
  }
  EXPECT_EQ(qnDiffuse(0, 0, 1, nullptr, 0, 16, nullptr), nullptr);
}

// Rows that would reach outside the error rows or the output buffer are
// refused like an unsupported combination.
TEST(DiffusePage, RowsReachingOutsideTheBuffersAreRefused) {
  struct Case {
    const char* name;
    int inkCount, resolutionCode, bandRows;
    int start, end, outOffset, width;
    bool accepted;
  };
  const Case cases[] = {
      {"widest black 2400", 1, 5, 1, 0, 9664, 0, 38656, true},
      {"error row overrun", 1, 5, 1, 0, 9665, 0, 38656, false},
      {"negative start", 1, 4, 1, -8, 16, 0, 64, false},
      {"negative offset", 1, 4, 1, 0, 16, -1, 64, false},
      {"offset past output", 1, 4, 1, 0, 16, 28991, 64, false},
      {"offset at output end", 1, 4, 1, 0, 16, 28990, 64, true},
      {"planes past output", 4, 4, 8, 0, 4 * 1024, 0, 20000, false},
      {"planes within output", 4, 4, 4, 0, 4 * 1024, 0, 8192, true},
      {"empty row", 4, 4, 1, 40, 40, 0, 64, true},
      {"end before start", 4, 4, 1, 40, 8, 0, 64, true},
      // Nothing to write: no plane is placed, however far off these point.
      {"empty row, far offset", 4, 4, 1, 40, 40, 2147483647, 64, true},
      {"empty row, far width", 4, 4, 16, 40, 40, 0, -2147483647 - 1, true},
  };
  for (const Case& c : cases) {
    Doc doc;
    ASSERT_EQ(qnDiffuseStartPage(doc.ctx, c.inkCount, 0, c.resolutionCode, c.bandRows), 1);
    std::vector<uint8_t> data(static_cast<std::size_t>(std::max(c.end, 1)), 90);
    const uint8_t* out = qnDiffuse(1, c.start, c.end, data.data(), c.outOffset, c.width, doc.ctx);
    EXPECT_EQ(out != nullptr, c.accepted) << c.name;
  }
}

namespace {

struct Allocations {
  int failAt = -1;  // the allocation number that fails
  int count = 0;
  int live = 0;
};

void* countingAllocate(std::size_t size, void* user) {
  auto* a = static_cast<Allocations*>(user);
  if (a->count++ == a->failAt) return nullptr;
  ++a->live;
  return std::malloc(size);
}

void countingRelease(void* block, void* user) {
  --static_cast<Allocations*>(user)->live;
  std::free(block);
}

}  // namespace

TEST(DiffusePage, StartDocFailingAtAnyAllocationKeepsNothing) {
  Allocations probe;
  Allocator counting{&countingAllocate, &countingRelease, &probe};
  DiffusionContext* ok = startDoc(counting);
  ASSERT_NE(ok, nullptr);
  const int total = probe.count;
  EXPECT_EQ(total, 8);  // context, six error rows, output
  endDoc(ok, counting);
  EXPECT_EQ(probe.live, 0);
  for (int fail = 0; fail < total; ++fail) {
    Allocations a;
    a.failAt = fail;
    Allocator failing{&countingAllocate, &countingRelease, &a};
    EXPECT_EQ(startDoc(failing), nullptr) << fail;
    EXPECT_EQ(a.live, 0) << fail;
  }
}

// Where each ink lands: plane order and stride per variant.
TEST(DiffusePage, EachInkLandsInItsPlane) {
  struct Case {
    const char* setting;
    uint8_t px[4];      // C, M, Y, K (black only: px[0])
    unsigned allowed;   // planes that may hold dots
    unsigned required;  // planes that must hold dots
  };
  const Case cases[] = {
      {"M5", {255}, 0x1, 0x1},
      {"M4", {255}, 0x1, 0x1},
      {"F4", {255, 0, 0, 0}, 0x1, 0x1},
      {"F4", {0, 255, 0, 0}, 0x2, 0x2},
      {"F4", {0, 0, 255, 0}, 0x4, 0x4},
      {"F4", {255, 255, 255, 255}, 0x8, 0x8},
      {"F8", {0, 255, 0, 0}, 0x2, 0x2},
      {"F8", {200, 200, 200, 200}, 0x8, 0x8},
      {"F5a", {0, 0, 255, 0}, 0x4, 0x4},
      {"F5b", {255, 255, 255, 255}, 0x8, 0x8},
      {"S5", {255, 0, 0, 0}, 0x1, 0x1},     // dark cyan only at full cyan
      {"S5", {64, 0, 0, 0}, 0x8, 0x8},      // light cyan only in the highlights
      {"S4", {0, 64, 0, 0}, 0x10, 0x10},    // light magenta
      {"S4", {0, 0, 255, 0}, 0x4, 0x4},
      {"S1", {255, 255, 255, 255}, 0x20, 0x20},
      {"S2", {255, 0, 0, 0}, 0x3, 0x2},     // cyan half and full dots
      {"S2", {0, 255, 0, 0}, 0xC, 0x8},
      {"S2", {0, 0, 255, 0}, 0x30, 0x20},
      {"S2", {64, 0, 0, 0}, 0x40, 0x40},    // light cyan
      {"S2", {0, 64, 0, 0}, 0x80, 0x80},    // light magenta
      {"S2", {255, 255, 255, 255}, 0x100, 0x100},
  };
  for (const Case& c : cases) {
    const Setting* s = nullptr;
    for (const Setting& k : kSettings) {
      if (std::string(k.name) == c.setting) s = &k;
    }
    ASSERT_NE(s, nullptr);
    const VariantInfo& info = variantInfo(variantOf(*s));
    Doc doc;
    ASSERT_EQ(qnDiffuseStartPage(doc.ctx, s->inkCount, s->tableSet, s->resolutionCode, s->bandRows), 1);
    const int pixels = 64;
    std::vector<uint8_t> row;
    for (int p = 0; p < pixels; ++p) row.insert(row.end(), c.px, c.px + info.bytesPerPixel);
    const int outOffset = 1;  // shifts every plane's row by S bytes
    const int width = (pixels + 16 * outOffset) * info.subPositions;
    const int stride = width / 16 * 2 * s->bandRows;
    unsigned seen = 0;
    for (int r = 0; r < 8; ++r) {
      const uint8_t* out = qnDiffuse(r, 0, static_cast<int>(row.size()), row.data(), outOffset, width, doc.ctx);
      ASSERT_NE(out, nullptr);
      for (int plane = 0; plane < info.planes; ++plane) {
        const uint8_t* base = out + plane * stride;
        for (int b = 0; b < info.subPositions * outOffset; ++b) EXPECT_EQ(base[b], 0) << c.setting;
        if (countBits(base + info.subPositions * outOffset, pixels * info.subPositions / 8) > 0) {
          seen |= 1u << plane;
        }
      }
    }
    EXPECT_EQ(seen & ~c.allowed, 0u) << c.setting << " planes " << std::hex << seen;
    EXPECT_EQ(seen & c.required, c.required) << c.setting << " planes " << std::hex << seen;
  }
}
