// A 600 dpi letter page through the engine in modes 12 and 14, and (when the
// halftoner is built in) the halftoner's time for the same page, for comparison.
#include <benchmark/benchmark.h>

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

// Planes of a page as a halftoner would leave them: ramps of rising density
// across the page, a blank band, and text-like black blocks.
std::vector<uint8_t> makePage(int planes) {
  std::vector<uint8_t> page(static_cast<size_t>(kRows600) * planes * kBytesPerRow, 0);
  std::mt19937 rng(42);
  for (int r = 0; r < kRows600; ++r) {
    if (r > 3000 && r < 3600) continue;  // blank band
    uint8_t* row = page.data() + static_cast<size_t>(r) * planes * kBytesPerRow;
    for (int p = 0; p < planes; ++p)
      for (int b = 0; b < kBytesPerRow; ++b) {
        const unsigned density = static_cast<unsigned>(b) * 256 / kBytesPerRow;  // 0..255 across the page
        uint8_t v = 0;
        for (int bit = 0; bit < 8; ++bit)
          if ((rng() & 1023) < density) v |= static_cast<uint8_t>(1 << bit);
        row[static_cast<size_t>(p) * kBytesPerRow + b] = v;
      }
  }
  return page;
}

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
// The same page halftoned: mode 12 from 300 dpi CMYK with two positions per
// pixel (600 dpi out), mode 14 from 600 dpi CMYK with six inks and two dot sizes.
void halftonePage(benchmark::State& state, int inkCount, int resolutionCode, int inputPixels) {
  std::vector<uint8_t> row(static_cast<size_t>(inputPixels) * 4);
  for (auto _ : state) {
    DiffusionContext* ctx = qnDiffuseStartDoc();
    if (!ctx || qnDiffuseStartPage(ctx, inkCount, 0, resolutionCode, 1) != 1) {
      state.SkipWithError("halftoner refused the page");
      if (ctx) qnDiffuseEndDoc(ctx);
      return;
    }
    for (int r = 0; r < kRows600; ++r) {
      for (int x = 0; x < inputPixels; ++x) {
        const uint8_t v = static_cast<uint8_t>(x * 255 / inputPixels);
        row[4 * x] = v;
        row[4 * x + 1] = static_cast<uint8_t>(255 - v);
        row[4 * x + 2] = static_cast<uint8_t>(r & 255);
        row[4 * x + 3] = 0;
      }
      benchmark::DoNotOptimize(qnDiffuse(r, 0, inputPixels * 4, row.data(), 0, kBytesPerRow * 8, ctx));
    }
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
