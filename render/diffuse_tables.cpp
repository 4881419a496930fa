/*
 * Builds every constant table the halftoner reads, all at compile time, and hands them out through
 * read-only accessors. There is a shuffled noise sequence in three scaled copies, seven threshold
 * curves interpolated from anchor points, and kernel maps and noise scales given as value ranges
 * over the ink amounts 0...255. The kernels come in three forms: shift terms, packed weights with
 * rest tables, and lane masks or shifts. For each table and ink amount, the tone rows and lane
 * records join one threshold, one noise selector and one kernel. A throw inside any builder stops
 * the build, so malformed data never reaches a running program.
 */
#include "render/diffuse_tables.h"

#include <cstddef>
#include <initializer_list>

namespace qul::render {

namespace {

// ---- noise ---------------------------------------------------------------

constexpr std::array<int32_t, 16> kNoiseStart = {178, 192, 37, 86, 55, 50, 160, 50,
                                                 162, 164, 169, 117, 247, 7, 169, 170};

// The sixteen start values come first and keep their order; after them come the remaining copies
// of each value 1...256, four copies of each value in total, so 1024 entries are filled. The
// result holds three blocks of kNoiseEntries each: the sequence shifted left by 0, 1 and 2.
constexpr std::array<int32_t, 3 * kNoiseEntries> buildNoise() {
  std::array<int32_t, kNoiseEntries> base{};
  std::array<int, 257> left{};
  for (int v = 1; v <= 256; ++v) left[v] = 4;
  for (std::size_t i = 0; i < kNoiseStart.size(); ++i) {
    base[i] = kNoiseStart[i];
    --left[kNoiseStart[i]];
  }
  std::size_t n = kNoiseStart.size();
  // Values are appended in ascending order; the shuffle below scatters them. A start value listed
  // twice (50, 169) has two copies left.
  for (int v = 1; v <= 256; ++v) {
    for (int c = 0; c < left[v]; ++c) base[n++] = v;
  }
  // Scramble the rest with a fixed xorshift sequence (Fisher-Yates).
  uint32_t state = 0x9E3779B9u;
  // i stops above 16, so j always lies at 16 or beyond and the fixed start entries are never
  // moved.
  for (std::size_t i = kNoiseEntries - 1; i > kNoiseStart.size(); --i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    std::size_t j = kNoiseStart.size() + state % (i - kNoiseStart.size() + 1);
    int32_t t = base[i];
    base[i] = base[j];
    base[j] = t;
  }
  // Block k holds base << k. makeTone picks a block by offset (scale * kNoiseEntries), while the
  // lane records multiply by 1 << scale; both reach the same values.
  std::array<int32_t, 3 * kNoiseEntries> all{};
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < kNoiseEntries; ++i) all[k * kNoiseEntries + i] = base[i] << k;
  }
  return all;
}

constexpr auto kNoise = buildNoise();

// The last eight entries repeat the first eight, so eight consecutive values can be read from any
// start below kNoiseEntries without wrapping the index.
constexpr std::array<int32_t, kNoiseEntries + 8> buildNoiseRun() {
  std::array<int32_t, kNoiseEntries + 8> run{};
  for (int i = 0; i < kNoiseEntries + 8; ++i) run[i] = kNoise[i % kNoiseEntries];
  return run;
}

constexpr auto kNoiseRun = buildNoiseRun();

// ---- threshold tables ------------------------------------------------------

struct ThresholdAnchors {
  std::array<int32_t, 12> first;   // entries 0...11
  std::array<int32_t, 8> coarse;   // entries 32, 64, ..., 224, 255
};

// Entries between the given ones follow a straight line between their
// neighbours, with shallow dips (about 1/10) at entries 20, 21, 36, 37, ...
// in the manner of the tuned rows.
constexpr std::array<int32_t, 256> buildThresholds(const ThresholdAnchors& a) {
  std::array<int32_t, 256> t{};
  // Knots of the piecewise line: entry 11 and then the eight coarse entries. Entries 0...11 are
  // copied as given.
  std::array<int, 9> ax = {11, 32, 64, 96, 128, 160, 192, 224, 255};
  std::array<int32_t, 9> ay{};
  ay[0] = a.first[11];
  for (int i = 0; i < 8; ++i) ay[i + 1] = a.coarse[i];
  for (int i = 0; i < 12; ++i) t[i] = a.first[i];
  for (int s = 0; s + 1 < 9; ++s) {
    for (int x = ax[s] + 1; x <= ax[s + 1]; ++x) {
      // Integer division truncates. For the first table, between 11 (46) and 32 (102), x = 20
      // gives 46 + 56 * 9 / 21 = 70; the dip below then makes it 63.
      int32_t y = ay[s] + (ay[s + 1] - ay[s]) * (x - ax[s]) / (ax[s + 1] - ax[s]);
      // Knots themselves never dip, so 32, 64, ... and 255 keep their anchor values.
      if (x != ax[s + 1] && (x % 16 == 4 || x % 16 == 5)) y -= y / 10;
      t[x] = y;
    }
  }
  return t;
}

constexpr std::array<std::array<int32_t, 256>, 7> kThresholds = {
    buildThresholds({{0, 14, 15, 16, 30, 31, 31, 46, 47, 38, 38, 46},
                     {102, 161, 207, 277, 346, 411, 482, 470}}),
    buildThresholds({{0, 15, 30, 31, 47, 38, 46, 54, 62, 70, 78, 86},
                     {161, 277, 411, 471, 594, 698, 804, 914}}),
    buildThresholds({{0, 31, 63, 95, 126, 154, 180, 203, 225, 244, 262, 278},
                     {357, 440, 499, 591, 673, 749, 823, 892}}),
    buildThresholds({{0, 15, 31, 47, 63, 77, 90, 101, 112, 122, 131, 139},
                     {178, 248, 296, 315, 355, 392, 411, 430}}),
    buildThresholds({{0, 30, 47, 46, 62, 62, 78, 93, 102, 117, 103, 114},
                     {277, 471, 698, 811, 916, 1165, 1214, 1119}}),
    buildThresholds({{0, 47, 62, 78, 102, 103, 123, 141, 161, 178, 200, 193},
                     {471, 918, 1165, 1127, 1789, 1763, 2096, 1585}}),
    buildThresholds({{0, 62, 102, 123, 161, 200, 207, 241, 277, 313, 346, 381},
                     {918, 1127, 1763, 1598, 2079, 1887, 2944, 3825}}),
};

// ---- range tables (kernel maps, noise scales) ------------------------------

struct Range {
  int last;  // inclusive upper end; the range starts after the previous one
  uint8_t value;
};

template <std::size_t N>
constexpr std::array<uint8_t, 256> buildRanges(const Range (&ranges)[N]) {
  std::array<uint8_t, 256> out{};
  int next = 0;
  for (const Range& r : ranges) {
    // Each range must end beyond the previous one, so empty ranges are rejected. In constant
    // evaluation the throw makes compilation fail. In kMapA, {8, 1} then {22, 2} gives amounts
    // 0...8 kernel 1 and 9...22 kernel 2.
    if (r.last < next || r.last > 255) throw "ranges must rise and stay within 0...255";
    for (; next <= r.last; ++next) out[next] = r.value;
  }
  if (next != 256) throw "ranges must cover 0...255";
  return out;
}

// Kernel numbers per ink amount; every value used in these maps lies in 1...16.
constexpr Range kMapA[] = {{8, 1},    {22, 2},   {40, 3},   {84, 4},  {102, 5},
                           {103, 4},  {120, 5},  {121, 4},  {162, 5}, {163, 6},
                           {170, 5},  {171, 6},  {228, 5},  {255, 6}};
constexpr Range kMapB[] = {{4, 1},   {11, 2},  {20, 3},  {42, 4},
                           {114, 5}, {208, 6}, {217, 8}, {255, 6}};
constexpr Range kMapC[] = {{18, 13}, {57, 14}, {88, 15}, {163, 2}, {184, 16}, {255, 2}};
constexpr Range kMapD[] = {{18, 13}, {98, 14}, {204, 15}, {241, 2}, {255, 16}};
constexpr Range kMapE[] = {{2, 1},   {4, 2},   {9, 3},   {20, 4},  {57, 5},  {127, 6},
                           {132, 7}, {162, 9}, {199, 8}, {250, 9}, {255, 6}};
constexpr Range kMapF[] = {{1, 1},    {2, 2},    {4, 3},    {10, 4},  {28, 5},
                           {64, 6},   {66, 7},   {81, 9},   {99, 8},  {125, 9},
                           {133, 6},  {139, 9},  {143, 10}, {157, 6}, {163, 11},
                           {167, 5},  {235, 6},  {248, 9},  {255, 12}};
constexpr Range kMapG[] = {{1, 2},    {2, 3},    {5, 4},    {14, 5},   {32, 6},   {33, 7},
                           {40, 9},   {49, 8},   {62, 9},   {66, 6},   {69, 9},   {71, 10},
                           {78, 6},   {81, 11},  {83, 5},   {117, 6},  {124, 9},  {130, 12},
                           {137, 9},  {171, 6},  {173, 5},  {176, 11}, {183, 6},  {185, 10},
                           {188, 9},  {192, 6},  {205, 9},  {214, 8},  {221, 9},  {222, 7},
                           {240, 6},  {249, 5},  {252, 4},  {253, 3},  {255, 2}};

constexpr Range kNoNoise[] = {{255, 0}};
// Noise scales are only 0, 1 or 2, matching the three blocks of the noise table.
constexpr Range kNoiseE[] = {{248, 0}, {255, 2}};
constexpr Range kNoiseF[] = {{124, 0}, {139, 2}, {167, 0}, {173, 2},
                             {175, 1}, {244, 0}, {246, 1}, {255, 2}};
constexpr Range kNoiseG[] = {{62, 0},  {69, 2},  {83, 0},  {86, 2},  {87, 1},
                             {121, 0}, {123, 1}, {131, 2}, {133, 1}, {167, 0},
                             {168, 1}, {171, 2}, {185, 0}, {192, 2}, {255, 0}};

constexpr std::array<std::array<uint8_t, 256>, 7> kMaps = {
    buildRanges(kMapA), buildRanges(kMapB), buildRanges(kMapC), buildRanges(kMapD),
    buildRanges(kMapE), buildRanges(kMapF), buildRanges(kMapG)};
constexpr auto kNoNoiseScale = buildRanges(kNoNoise);
constexpr std::array<std::array<uint8_t, 256>, 7> kNoiseScales = {
    kNoNoiseScale, kNoNoiseScale, kNoNoiseScale, kNoNoiseScale,
    buildRanges(kNoiseE), buildRanges(kNoiseF), buildRanges(kNoiseG)};

// ---- kernels ---------------------------------------------------------------

// One kernel as its shift terms; 0 marks an absent term.
struct KernelTerms {
  int below1, below2, behind1, behind2;
};

// The three trailing fields are 0 where a term is absent and -1 (all bits set) where it is
// present; below1 gets no mask.
constexpr Kernel makeKernel(KernelTerms t) {
  return {t.below1, t.below2, t.behind1, t.behind2,
          t.below2 == 0 ? 0 : -1,
          t.behind1 == 0 ? 0 : -1,
          t.behind2 == 0 ? 0 : -1};
}

constexpr std::array<KernelTerms, 17> kKernelTerms = {{
    {4, 0, 4, 0},  // unused slot 0 (never selected)
    {4, 0, 4, 4},  //  1: e>>4            | 2 x (e>>4)
    {3, 0, 3, 0},  //  2: e>>3            | e>>3
    {3, 0, 3, 4},  //  3: e>>3            | (e>>3) + (e>>4)
    {3, 0, 2, 0},  //  4: e>>3            | e>>2
    {3, 0, 2, 4},  //  5: e>>3            | (e>>2) + (e>>4)
    {2, 0, 2, 0},  //  6: e>>2            | e>>2
    {2, 0, 2, 4},  //  7: e>>2            | (e>>2) + (e>>4)
    {3, 4, 2, 3},  //  8: (e>>3) + (e>>4) | (e>>2) + (e>>3)
    {2, 4, 2, 4},  //  9: (e>>2) + (e>>4) | (e>>2) + (e>>4)
    {3, 0, 2, 3},  // 10: e>>3            | (e>>2) + (e>>3)
    {3, 4, 2, 4},  // 11: (e>>3) + (e>>4) | (e>>2) + (e>>4)
    {2, 0, 2, 3},  // 12: e>>2            | (e>>2) + (e>>3)
    {4, 0, 0, 0},  // 13: e>>4            | 0
    {4, 0, 4, 0},  // 14: e>>4            | e>>4
    {4, 4, 4, 0},  // 15: 2 x (e>>4)      | e>>4
    {3, 4, 3, 0},  // 16: (e>>3) + (e>>4) | e>>3
}};

constexpr std::array<Kernel, 17> buildKernels() {
  std::array<Kernel, 17> k{};
  for (int n = 0; n < 17; ++n) k[n] = makeKernel(kKernelTerms[n]);
  return k;
}

constexpr auto kKernels = buildKernels();

// Kernel terms as multiples of e >> 2, e >> 3 and e >> 4.
struct KernelCounts {
  int below2, below3, below4, behind2, behind3, behind4;
};

// Counts how many terms use each shift. A shift of 0 counts nowhere, so absent terms drop out.
constexpr KernelCounts countsOf(const KernelTerms& t) {
  KernelCounts c{};
  const auto add = [](int shift, int& c2, int& c3, int& c4) {
    if (shift == 2) ++c2;
    if (shift == 3) ++c3;
    if (shift == 4) ++c4;
  };
  add(t.below1, c.below2, c.below3, c.below4);
  add(t.below2, c.below2, c.below3, c.below4);
  add(t.behind1, c.behind2, c.behind3, c.behind4);
  add(t.behind2, c.behind2, c.behind3, c.behind4);
  return c;
}


// For e = 16q + r with r = e & 15 and arithmetic shifts, e >> 2 = 4q + (r >> 2), e >> 3 = 2q + (r
// >> 3) and e >> 4 = q. The rest table holds the parts that depend on r, which a weight times q
// cannot give.
constexpr std::array<std::array<int64_t, 16>, 17> buildRests() {
  std::array<std::array<int64_t, 16>, 17> rests{};
  for (int n = 0; n < 17; ++n) {
    const KernelCounts c = countsOf(kKernelTerms[n]);
    for (int r = 0; r < 16; ++r) {
      const int64_t below = c.below2 * (r >> 2) + c.below3 * (r >> 3);
      const int64_t behind = c.behind2 * (r >> 2) + c.behind3 * (r >> 3);
      // Below and behind sums share one 64-bit value: below, plus behind times 2^32.
      rests[n][r] = below + behind * (int64_t{1} << 32);
    }
  }
  return rests;
}

constexpr auto kRests = buildRests();

constexpr std::array<FastKernel, 17> buildFastKernels() {
  std::array<FastKernel, 17> k{};
  for (int n = 0; n < 17; ++n) {
    const KernelCounts c = countsOf(kKernelTerms[n]);
    // Weight in units of e >> 4. Kernel 8 gets below 3 and behind 6. For e = -37 (q = -3, r = 11),
    // below is 3 * -3 + 1 = -8, which equals (-5) + (-3), and behind is 6 * -3 + 2 + 1 = -15,
    // which equals (-10) + (-5).
    const int64_t below = 4 * c.below2 + 2 * c.below3 + c.below4;
    const int64_t behind = 4 * c.behind2 + 2 * c.behind3 + c.behind4;
    k[n] = {below + behind * (int64_t{1} << 32), kRests[n].data()};
  }
  return k;
}

constexpr auto kFastKernels = buildFastKernels();

// ---- per-amount rows -------------------------------------------------------

constexpr Tone makeTone(Table t, int index, bool prints) {
  // Amount 0 gets kNever as its threshold. The noise field is an offset into the noise table:
  // scale 0, 1 or 2 times kNoiseEntries.
  const auto ti = static_cast<std::size_t>(t);
  return {prints ? kThresholds[ti][index] : kNever,
          kNoiseScales[ti][index] * kNoiseEntries, kFastKernels[kMaps[ti][index]]};
}

constexpr ToneRow buildToneRow(Table t) {
  ToneRow row{};
  for (int i = 0; i < 256; ++i) row[i] = makeTone(t, i, i != 0);
  return row;
}

constexpr ToneRow buildTwoSizeRow() {
  ToneRow row{};
  // Amounts 0...127 and 128...255 both map to the even entries 0...254 of table G; amount 130
  // reads entry 4. Amount 128 reads entry 0 but keeps that entry's threshold, since only amount 0
  // gets kNever.
  for (int a = 0; a < 256; ++a) row[a] = makeTone(Table::G, 2 * (a % 128), a != 0);
  return row;
}

constexpr std::array<ToneRow, 7> kToneRows = {
    buildToneRow(Table::A), buildToneRow(Table::B), buildToneRow(Table::C),
    buildToneRow(Table::D), buildToneRow(Table::E), buildToneRow(Table::F),
    buildToneRow(Table::G)};
constexpr ToneRow kTwoSizeRow = buildTwoSizeRow();

// The kernel's terms as masks: each shift of e appears at most once, except
// e>>4, which may appear twice (kernels 1 and 15).
constexpr LaneTone makeLaneTone(Table t, int index) {
  const auto ti = static_cast<std::size_t>(t);
  const KernelCounts c = countsOf(kKernelTerms[kMaps[ti][index]]);
  // Each mask marks one term, so a shift can appear at most once, or twice for e >> 4. A kernel
  // outside that limit stops the build. Kernel 15 sets both e >> 4 masks below.
  if (c.below2 > 1 || c.below3 > 1 || c.behind2 > 1 || c.behind3 > 1 || c.below4 > 2 ||
      c.behind4 > 2) {
    throw "a kernel term the lane masks cannot express";
  }
  const auto mask = [](bool on) { return static_cast<uint8_t>(on ? 0xFF : 0); };
  // Here noise is a multiplier, 1, 2 or 4, where tone rows use a block offset.
  return {index != 0 ? kThresholds[ti][index] : kNever,
          1 << kNoiseScales[ti][index],
          {mask(c.below2 == 1), mask(c.below3 == 1), mask(c.below4 >= 1), mask(c.below4 == 2),
           mask(c.behind2 == 1), mask(c.behind3 == 1), mask(c.behind4 >= 1), mask(c.behind4 == 2)}};
}

constexpr LaneShiftTone makeLaneShiftTone(Table t, int index) {
  const auto ti = static_cast<std::size_t>(t);
  const KernelTerms& k = kKernelTerms[kMaps[ti][index]];
  // The first shift below always has its mask set; kernel 13, with no terms behind, still passes.
  if (k.below1 == 0) throw "every kernel keeps a first term below";
  const auto shift = [](int s) { return static_cast<uint8_t>(s); };
  const auto mask = [](int s) { return static_cast<uint8_t>(s != 0 ? 0xFF : 0); };
  return {index != 0 ? kThresholds[ti][index] : kNever,
          1 << kNoiseScales[ti][index],
          {shift(k.below1), shift(k.below2), shift(k.behind1), shift(k.behind2)},
          {mask(k.below1), mask(k.below2), mask(k.behind1), mask(k.behind2)}};
}

constexpr int kTableCount = 7;

template <class Record, Record (*make)(Table, int)>
constexpr std::array<Record, kTableCount * 256> buildLaneRecords() {
  std::array<Record, kTableCount * 256> all{};
  for (int t = 0; t < kTableCount; ++t) {
    for (int i = 0; i < 256; ++i) all[t * 256 + i] = make(static_cast<Table>(t), i);
  }
  return all;
}

constexpr auto kLaneTones = buildLaneRecords<LaneTone, &makeLaneTone>();
constexpr auto kLaneShiftTones = buildLaneRecords<LaneShiftTone, &makeLaneShiftTone>();

}  // namespace

// The accessors return references into the constexpr tables without checking their arguments;
// Table values and kernel numbers index the arrays directly (0...6 and 0...16).
const std::array<int32_t, 3 * kNoiseEntries>& noiseTable() { return kNoise; }
const int32_t* noiseRun() { return kNoiseRun.data(); }
const std::array<int32_t, 256>& thresholds(Table t) { return kThresholds[static_cast<int>(t)]; }
const std::array<uint8_t, 256>& noiseScales(Table t) { return kNoiseScales[static_cast<int>(t)]; }
const std::array<uint8_t, 256>& kernelMap(Table t) { return kMaps[static_cast<int>(t)]; }
const Kernel& kernel(int number) { return kKernels[static_cast<std::size_t>(number)]; }
const FastKernel& fastKernel(int number) { return kFastKernels[static_cast<std::size_t>(number)]; }
const ToneRow& toneRow(Table t) { return kToneRows[static_cast<int>(t)]; }
const ToneRow& twoSizeToneRow() { return kTwoSizeRow; }
const LaneTone* laneTones() { return kLaneTones.data(); }
const LaneShiftTone* laneShiftTones() { return kLaneShiftTones.data(); }

}  // namespace qul::render
