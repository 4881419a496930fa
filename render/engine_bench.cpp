// A 600 dpi letter page through the engine in modes 12 and 14, and (when the
// halftoner is built in) the halftoner's time for the same page, for comparison.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "render/rc_exports.h"

#if __has_include("render/diffuse.h")
#include "render/diffuse.h"
#define QUL_BENCH_HALFTONER 1
#endif

namespace {

constexpr int kWidth300 = 2560;      // 8.5 inch at 300 dpi, rounded up to 16
constexpr int kRows600 = 11 * 600;   // letter height at 600 dpi
constexpr int kBytesPerRow = kWidth300 / 8 * 2;

void countBytes(void* ctx, int32_t, int32_t, const uint8_t*, uint32_t n) { *static_cast<size_t*>(ctx) += n; }

// The page's ink amounts: C, M, Y, K ramps across, a blank band, rows of
// black "text".
void pageInput(int row, int pixels, std::vector<uint8_t>& cmyk) {
  cmyk.assign(static_cast<size_t>(pixels) * 4, 0);
  if (row > 3000 && row < 3600) return;
  for (int x = 0; x < pixels; ++x) {
    const uint8_t v = static_cast<uint8_t>(x * 255 / pixels);
    uint8_t* p = &cmyk[static_cast<size_t>(x) * 4];
    p[0] = v;
    p[1] = static_cast<uint8_t>(255 - v);
    p[2] = static_cast<uint8_t>((row / 8) & 255);
    const bool text = (row % 40) < 14 && (x / 37) % 5 != 0 && row > 3600;
    p[3] = text ? 255 : 0;
    if (text) p[0] = p[1] = p[2] = 255;
  }
}

#ifdef QUL_BENCH_HALFTONER
// The planes the halftoner makes of the page: mode 12 from 300 dpi input with
// two positions per pixel, mode 14 from 600 dpi input with six inks and two
// dot sizes (half and full dots as the two planes of each colour).
std::vector<uint8_t> makePage(int planes) {
  std::vector<uint8_t> page(static_cast<size_t>(kRows600) * planes * kBytesPerRow, 0);
  const bool six = planes == 7;
  const int pixels = six ? kWidth300 * 2 : kWidth300;
  DiffusionContext* ctx = qnDiffuseStartDoc();
  if (!ctx || qnDiffuseStartPage(ctx, six ? 6 : 4, 0, six ? 2 : 4, 1) != 1) std::abort();
  std::vector<uint8_t> in;
  for (int r = 0; r < kRows600; ++r) {
    pageInput(r, pixels, in);
    const uint8_t* out = qnDiffuse(r, 0, pixels * 4, in.data(), 0, kBytesPerRow * 8, ctx);
    if (!out) std::abort();
    uint8_t* row = page.data() + static_cast<size_t>(r) * planes * kBytesPerRow;
    for (int p = 0; p < planes; ++p) {
      const int src = six && p == 6 ? 8 : p;  // mode 14 takes the black of plane 8
      std::memcpy(row + static_cast<size_t>(p) * kBytesPerRow, out + static_cast<size_t>(src) * kBytesPerRow,
                  kBytesPerRow);
    }
  }
  qnDiffuseEndDoc(ctx);
  return page;
}
#else
// Without the halftoner: random dots of the page's densities.
std::vector<uint8_t> makePage(int planes) {
  std::vector<uint8_t> page(static_cast<size_t>(kRows600) * planes * kBytesPerRow, 0);
  std::mt19937 rng(42);
  std::vector<uint8_t> in;
  for (int r = 0; r < kRows600; ++r) {
    pageInput(r, kWidth300 * 2, in);
    uint8_t* row = page.data() + static_cast<size_t>(r) * planes * kBytesPerRow;
    for (int p = 0; p < planes; ++p) {
      const int ink = p == planes - 1 ? 3 : (planes == 7 ? p / 2 : p);
      for (int x = 0; x < kBytesPerRow * 8; ++x)
        if ((rng() & 255) < in[static_cast<size_t>(x) * 4 + ink] / (planes == 7 && ink < 3 ? 2 : 1))
          row[static_cast<size_t>(p) * kBytesPerRow + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
  }
  return page;
}
#endif

void runPage(benchmark::State& state, uint8_t quality, int planes) {
  const std::vector<uint8_t> page = makePage(planes);
  size_t bytes = 0;
  for (auto _ : state) {
    RCJobRecord job;
    std::memset(&job, 0, sizeof job);
    job.output = &countBytes;
    job.outputContext = &bytes;
    job.pageWidth = kWidth300;
    job.resolution = 2;
    job.cartridges = 4;
    job.quality = quality;
    job.compress = 1;
    job.headAlignD4 = 8;
    if (RCStartDoc(&job) != 1 || RCStartPage(&job) != 1) {
      state.SkipWithError("engine refused the page");
      return;
    }
    for (int r = 0; r < kRows600; ++r)
      RCOutputStrip(&job, page.data() + static_cast<size_t>(r) * planes * kBytesPerRow, r, 0, kBytesPerRow);
    RCEndPage(&job);
    RCEndDoc(&job);
  }
  state.counters["stream_MB"] = static_cast<double>(bytes) / state.iterations() / 1e6;
}

void BM_EnginePageMode12(benchmark::State& state) { runPage(state, 1, 4); }
void BM_EnginePageMode14(benchmark::State& state) { runPage(state, 2, 7); }
BENCHMARK(BM_EnginePageMode12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnginePageMode14)->Unit(benchmark::kMillisecond);

#ifdef QUL_BENCH_HALFTONER
// The halftoner's time for the same page.
void halftonePage(benchmark::State& state, int inkCount, int resolutionCode, int inputPixels) {
  std::vector<std::vector<uint8_t>> rows(kRows600);
  for (int r = 0; r < kRows600; ++r) pageInput(r, inputPixels, rows[r]);
  for (auto _ : state) {
    DiffusionContext* ctx = qnDiffuseStartDoc();
    if (!ctx || qnDiffuseStartPage(ctx, inkCount, 0, resolutionCode, 1) != 1) {
      state.SkipWithError("halftoner refused the page");
      if (ctx) qnDiffuseEndDoc(ctx);
      return;
    }
    for (int r = 0; r < kRows600; ++r)
      benchmark::DoNotOptimize(qnDiffuse(r, 0, inputPixels * 4, rows[r].data(), 0, kBytesPerRow * 8, ctx));
    qnDiffuseEndPage(ctx);
    qnDiffuseEndDoc(ctx);
  }
}
void BM_HalftonerPageMode12(benchmark::State& state) { halftonePage(state, 4, 4, kWidth300); }
void BM_HalftonerPageMode14(benchmark::State& state) { halftonePage(state, 6, 2, kWidth300 * 2); }
BENCHMARK(BM_HalftonerPageMode12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HalftonerPageMode14)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
