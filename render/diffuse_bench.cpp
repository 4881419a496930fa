// Speed of the halftoner: every variant on a 600 dpi letter page (5100 x 6600
// input pixels), beside a plain four-channel Floyd-Steinberg loop over the
// same number of output positions as F4. One iteration is one row; the rows
// cycle through the page, with a new page every 6600 rows. The F4 line beside
// the baseline times a row of each per iteration and prints their ratio.
//   bash scripts/bench.sh diffuse_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "render/diffuse.h"
#include "render/diffuse_tables.h"
#include "render/diffuse_variants.h"

using namespace qul::render;

namespace {

constexpr int kPageWidth = 5100;
constexpr int kPageRows = 6600;
constexpr int kDistinctRows = 64;
// Eight sub-positions fit 4832 pixels into the error rows: F8 runs on that width.
constexpr int kF8Width = 4832;

// Photograph-like rows: smooth gradients, a few edges and a little grain.
std::vector<uint8_t> pageRows(int bytesPerPixel) {
  std::vector<uint8_t> rows(static_cast<std::size_t>(kDistinctRows) * kPageWidth * bytesPerPixel);
  uint32_t grain = 12345;
  for (int r = 0; r < kDistinctRows; ++r) {
    for (int x = 0; x < kPageWidth; ++x) {
      uint8_t* px = &rows[(static_cast<std::size_t>(r) * kPageWidth + x) * bytesPerPixel];
      grain = grain * 1103515245u + 12345u;
      const int g = static_cast<int>(grain >> 28) - 8;
      const int base = (x * 255 / kPageWidth + r * 3) % 256;
      const int edge = (x / 700) % 2 == 0 ? 0 : 60;
      for (int c = 0; c < bytesPerPixel; ++c) {
        int v = (base + c * 70 + edge + g) % 256;
        px[c] = static_cast<uint8_t>(v < 0 ? 0 : v);
      }
      if (bytesPerPixel == 4) {
        const uint8_t k = std::min({px[0], px[1], px[2]});
        px[3] = static_cast<uint8_t>(k / 2);
      }
    }
  }
  return rows;
}

void runVariant(benchmark::State& state, int inkCount, int tableSet, int resolutionCode,
                int bandRows) {
  Variant v{};
  if (!selectVariant(inkCount, resolutionCode, bandRows, tableSet, v)) {
    state.SkipWithError("no variant");
    return;
  }
  const VariantInfo& info = variantInfo(v);
  const int pixels = info.subPositions == 8 ? kF8Width : kPageWidth;
  const int bpp = info.bytesPerPixel;
  const std::vector<uint8_t> rows = pageRows(bpp);
  DiffusionContext* ctx = qnDiffuseStartDoc();
  if (ctx == nullptr || qnDiffuseStartPage(ctx, inkCount, tableSet, resolutionCode, bandRows) != 1) {
    state.SkipWithError("start failed");
    return;
  }
  // width only sets the plane stride: F8's planes are 16 rows deep, so its
  // stride is kept within the buffer while each plane's first row still fits.
  const int width = info.subPositions == 8 ? 8848 : pixels * info.subPositions;
  const int positionsPerRow = pixels * info.subPositions;
  int row = 0;
  for (auto _ : state) {
    const uint8_t* data = &rows[static_cast<std::size_t>(row % kDistinctRows) * kPageWidth * bpp];
    benchmark::DoNotOptimize(qnDiffuse(row, 0, pixels * bpp, data, 0, width, ctx));
    if (++row == kPageRows) {
      row = 0;
      qnDiffuseStartPage(ctx, inkCount, tableSet, resolutionCode, bandRows);
    }
  }
  qnDiffuseEndDoc(ctx);
  const double positions = static_cast<double>(positionsPerRow) * (info.doublePass ? 2 : 1);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * positions));
  state.counters["input_px/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * pixels, benchmark::Counter::kIsRate);
  state.counters["page_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / kPageRows,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The baseline: four independent channels, each a textbook Floyd-Steinberg
// (7/16 ahead, 3/16, 5/16, 1/16 below) over 10 200 positions per row, two
// positions per input pixel as F4 has, bits packed into four planes.
class FloydSteinberg4 {
 public:
  static constexpr int kPositions = kPageWidth * 2;

  FloydSteinberg4() : out_(static_cast<std::size_t>(kPositions) / 8 * 4) {
    for (auto& pair : errors_) {
      for (auto& e : pair) e.assign(static_cast<std::size_t>(kPositions) + 2, 0);
    }
  }

  const uint8_t* row(int row, const uint8_t* data) {
    auto& cur = errors_[row & 1];
    auto& next = errors_[(row + 1) & 1];
    std::memset(out_.data(), 0, out_.size());
    for (auto& e : next) std::fill(e.begin(), e.end(), 0);
    int32_t carry[4] = {0, 0, 0, 0};
    for (int p = 0; p < kPositions; ++p) {
      const uint8_t* px = data + (p >> 1) * 4;
      for (int c = 0; c < 4; ++c) {
        const int32_t v = px[c] * 16 + cur[c][p + 1] + carry[c];
        const int32_t dot = v > 2040;
        const int32_t e = v - (-dot & 4080);
        carry[c] = (e * 7) >> 4;
        next[c][p] += (e * 3) >> 4;
        next[c][p + 1] += (e * 5) >> 4;
        next[c][p + 2] += e >> 4;
        out_[c * (kPositions / 8) + (p >> 3)] |= static_cast<uint8_t>(dot << (7 - (p & 7)));
      }
    }
    return out_.data();
  }

 private:
  std::vector<int32_t> errors_[2][4];
  std::vector<uint8_t> out_;
};

void floydSteinberg(benchmark::State& state) {
  const std::vector<uint8_t> rows = pageRows(4);
  FloydSteinberg4 fs;
  int row = 0;
  for (auto _ : state) {
    const uint8_t* data = &rows[static_cast<std::size_t>(row % kDistinctRows) * kPageWidth * 4];
    benchmark::DoNotOptimize(fs.row(row, data));
    ++row;
  }
  state.SetItemsProcessed(state.iterations() * FloydSteinberg4::kPositions);
  state.counters["input_px/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kPageWidth, benchmark::Counter::kIsRate);
  state.counters["page_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / kPageRows,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The processor time this thread has used: unlike the wall clock it leaves
// out the time other processes on the machine take.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// F4 and the baseline on the same rows, one row of each per iteration, each
// timed on its own (thread processor time): the ratio is F4's time per row
// over the baseline's, both measured under the same conditions.
// loops: what runs F4 (the exports take the fastest; the SSE2 lanes are what a
// processor without AVX2 runs).
void f4BesideFloydSteinberg(benchmark::State& state, Loops loops) {
  const std::vector<uint8_t> rows = pageRows(4);
  FloydSteinberg4 fs;
  DiffusionContext* ctx = qnDiffuseStartDoc();
  if (ctx == nullptr || qnDiffuseStartPage(ctx, 4, 0, 4, 1) != 1) {
    state.SkipWithError("start failed");
    if (ctx != nullptr) qnDiffuseEndDoc(ctx);
    return;
  }
  double fsSeconds = 0;
  double f4Seconds = 0;
  int row = 0;
  for (auto _ : state) {
    const uint8_t* data = &rows[static_cast<std::size_t>(row % kDistinctRows) * kPageWidth * 4];
    const double t0 = threadSeconds();
    benchmark::DoNotOptimize(fs.row(row, data));
    const double t1 = threadSeconds();
    benchmark::DoNotOptimize(
        diffuseRowWith(loops, row, 0, kPageWidth * 4, data, 0, kPageWidth * 2, ctx));
    const double t2 = threadSeconds();
    fsSeconds += t1 - t0;
    f4Seconds += t2 - t1;
    if (++row == kPageRows) {
      row = 0;
      qnDiffuseStartPage(ctx, 4, 0, 4, 1);
    }
  }
  qnDiffuseEndDoc(ctx);
  const double n = static_cast<double>(state.iterations());
  state.counters["FS_us/row"] = 1e6 * fsSeconds / n;
  state.counters["F4_us/row"] = 1e6 * f4Seconds / n;
  state.counters["F4/FS"] = f4Seconds / fsSeconds;
}

// F4 rows through each set of loops the build has, for comparison.
void f4Loops(benchmark::State& state, Loops loops) {
  if (!hasOwnLoops(Variant::F4, loops) && loops != Loops::PerChannel) {
    state.SkipWithError("these loops are not built for this processor");
    return;
  }
  const std::vector<uint8_t> rows = pageRows(4);
  DiffusionContext* ctx = qnDiffuseStartDoc();
  if (ctx == nullptr || qnDiffuseStartPage(ctx, 4, 0, 4, 1) != 1) {
    state.SkipWithError("start failed");
    if (ctx != nullptr) qnDiffuseEndDoc(ctx);
    return;
  }
  int row = 0;
  for (auto _ : state) {
    RowJob job{row, &rows[static_cast<std::size_t>(row % kDistinctRows) * kPageWidth * 4], 0,
               kPageWidth, {}};
    std::memset(ctx->output, 0, kOutputBytes);
    const int stride = kPageWidth * 2 / 8;
    for (int p = 0; p < 4; ++p) job.planes[p] = ctx->output + p * stride;
    uint32_t idx = static_cast<uint32_t>(noiseTable()[row % kNoiseEntries]) % kNoiseEntries;
    diffuseRow(Variant::F4, *ctx, job, idx, loops);
    benchmark::DoNotOptimize(ctx->output);
    if (++row == kPageRows) {
      row = 0;
      qnDiffuseStartPage(ctx, 4, 0, 4, 1);
    }
  }
  qnDiffuseEndDoc(ctx);
  state.SetItemsProcessed(state.iterations() * kPageWidth * 2);
}

}  // namespace

BENCHMARK(floydSteinberg)->Name("FloydSteinberg4/1200dpi");
BENCHMARK_CAPTURE(f4BesideFloydSteinberg, fastest, Loops::Fastest)
    ->Name("F4BesideFloydSteinberg4/1200dpi");
BENCHMARK_CAPTURE(f4BesideFloydSteinberg, sse2, Loops::Lanes128)
    ->Name("F4BesideFloydSteinberg4/1200dpi/sse2-lanes");
BENCHMARK_CAPTURE(f4Loops, fastest, Loops::Fastest)->Name("F4Loops/fastest");
BENCHMARK_CAPTURE(f4Loops, sse2, Loops::Lanes128)->Name("F4Loops/sse2-lanes");
BENCHMARK_CAPTURE(f4Loops, perChannel, Loops::PerChannel)->Name("F4Loops/per-channel");
BENCHMARK_CAPTURE(runVariant, M5, 1, 0, 5, 1);
BENCHMARK_CAPTURE(runVariant, M4, 1, 0, 4, 1);
BENCHMARK_CAPTURE(runVariant, F5a, 4, 0, 5, 1);
BENCHMARK_CAPTURE(runVariant, F5b, 4, 2, 5, 1);
BENCHMARK_CAPTURE(runVariant, F8, 4, 0, 5, 16);
BENCHMARK_CAPTURE(runVariant, F4, 4, 0, 4, 1);
BENCHMARK_CAPTURE(runVariant, S5, 6, 0, 5, 1);
BENCHMARK_CAPTURE(runVariant, S4, 6, 0, 4, 1);
BENCHMARK_CAPTURE(runVariant, S2, 6, 0, 2, 1);
BENCHMARK_CAPTURE(runVariant, S1, 6, 0, 1, 1);
