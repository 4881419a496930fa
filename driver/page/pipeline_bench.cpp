// The colour pipeline's cost beside the halftoner's for the same page: the
// sample page (8.5 x 2 inches) at the default mode (600 dpi, colour + black).
// The ratio counter is the pipeline's time over the halftoner's, both measured
// in the same iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "driver/colour/colour_pipeline.h"
#include "driver/page/diffusion.h"
#include "driver/page/raster.h"

namespace {

using namespace qul::driver;

struct Page {
  RgbImage image = samplePage(2550, 600);
  ModePlan plan = planFor(12, 2, 1, (2560 / 8) * 2);
  PageRows pageRows = [this] {
    PageRows r;
    r.start(image.width, image.height, false);
    for (int y = 0; y < image.height; ++y) std::copy(image.row(y), image.row(y) + image.width * 3, r.append());
    return r;
  }();
  int rows() const { return image.height * plan.rowsPer300; }
};

void BM_PipelineBesideHalftoner(benchmark::State& state) {
  Page page;
  DiffusionHalftoner probe(page.plan);
  ColourPipeline pipeline;
  std::string error;
  if (!pipeline.build(probe.plan().inks, page.image, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<uint8_t> planes(static_cast<size_t>(probe.planes()) * page.plan.bytesPerRow);
  double pipelineSeconds = 0, halftoneSeconds = 0;
  for (auto _ : state) {
    // Per row: the pipeline's conversion, then the halftoner on its bytes.
    using Clock = std::chrono::steady_clock;
    DocumentFeeder feeder(page.pageRows, probe.plan(), pipeline);
    DiffusionHalftoner ht(page.plan);
    for (int r = 0; r < page.rows(); ++r) {
      const auto t0 = Clock::now();
      const uint8_t* in = feeder.row(r);
      const auto t1 = Clock::now();
      ht.row(r, in, planes.data());
      benchmark::DoNotOptimize(planes.data());
      const auto t2 = Clock::now();
      pipelineSeconds += std::chrono::duration<double>(t1 - t0).count();
      halftoneSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
  }
  state.counters["pipeline_ms"] = 1000 * pipelineSeconds / state.iterations();
  state.counters["halftoner_ms"] = 1000 * halftoneSeconds / state.iterations();
  state.counters["ratio"] = pipelineSeconds / halftoneSeconds;
}
BENCHMARK(BM_PipelineBesideHalftoner)->Unit(benchmark::kMillisecond);

}  // namespace
