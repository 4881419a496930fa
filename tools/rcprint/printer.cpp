/*
 * Prints an RGB image through the engine's RC exports and sends the engine's output to the
 * caller's StreamSink. A zeroed job record is filled from the settings, the document and page are
 * started, and then either error diffusion or the ordered dither is chosen. The colour pipeline is
 * built for the chosen inks, and each device row goes to RCOutputStrip. The engine's bytes come
 * back through writeOut, which latches the first failed write so it can be reported after the
 * document ends. Returns 0 when printed, 1 when the engine or the halftoner refuses, and 2 when
 * the pipeline cannot be built or writing failed.
 */
#include "tools/rcprint/printer.h"

#include <cstring>

#include "render/job_record.h"
#include "render/rc_exports.h"
#include "tools/common/colour_pipeline.h"
#include "tools/rcprint/diffusion.h"
#include "tools/rcprint/raster.h"

namespace qul::rcprint {

namespace {

// Adapts the StreamSink to the engine's C output callback; failed stays true after the first write
// that fails.
struct Sink {
  const StreamSink* write;
  bool failed = false;
};

// After a failure, later bytes are dropped so the sink is not called again; the two int32_t
// arguments are not used.
void writeOut(void* ctx, int32_t, int32_t, const uint8_t* bytes, uint32_t count) {
  auto* sink = static_cast<Sink*>(ctx);
  if (!sink->failed && !(*sink->write)(bytes, count)) sink->failed = true;
}

}  // namespace

int printImage(const tools::RgbImage& image, const PrintSettings& s, const StreamSink& write, PrintReport& report,
               std::string& error, const RowProgress& progress) {
  Sink sink{&write};
  RCJobRecord job;
  // Zeroing clears every field not set below, including engineHandle, which the refusal path
  // tests.
  std::memset(&job, 0, sizeof job);
  job.output = &writeOut;
  job.outputContext = &sink;
  // Rounds the width up to a multiple of 16 pixels, e.g. 1000 becomes 1008.
  job.pageWidth = static_cast<uint16_t>((image.width + 15) / 16 * 16);
  job.pageLength = image.height;
  job.resolution = static_cast<uint8_t>(s.resolution);
  job.cartridges = static_cast<uint8_t>(s.cartridges);
  job.quality = static_cast<uint8_t>(s.quality);
  job.pageOptionO1 = static_cast<uint8_t>(s.o1);
  job.pageOptionO2 = static_cast<uint8_t>(s.o2);
  job.finePass = s.fine ? 2 : 0;
  job.mediaType = static_cast<uint8_t>(s.media);
  job.keepBlack = s.keepBlack ? 1 : 0;
  job.headAlignD4 = static_cast<uint8_t>(s.align);
  job.compress = s.raw ? 0 : 1;
  report.pageWidth = job.pageWidth;
  int status = 0;
  // RCStartPage runs only if RCStartDoc returned 1; a document that did start (nonzero handle) is
  // ended before returning.
  if (RCStartDoc(&job) != 1 || RCStartPage(&job) != 1) {
    error = "the engine refused the page (width " + std::to_string(job.pageWidth) + ")";
    if (job.engineHandle != 0) RCEndDoc(&job);
    return 1;
  }
  const auto res = render::resolutionFor(job.resolution);
  // Bytes per plane row: page width in bytes times the multiplier, e.g. 1008 pixels gives 126
  // bytes, or 252 at multiplier 2.
  const int bpr = (job.pageWidth + 7) / 8 * res.multiplier;
  const ModePlan plan = planFor(job.printMode, res.multiplier, res.resolutionClass, bpr);
  DiffusionHalftoner diffusion(plan);
  report.printMode = job.printMode;
  report.dpi = res.dpi;
  report.diffusion = !s.threshold && diffusion.ready();
  // The dither takes four inks (or black alone) from the pipeline.
  tools::ModeInks inks = diffusion.plan().inks;
  // Ordered-dither path: mode 10 takes black alone, every other mode four inks, and no tone key.
  if (!report.diffusion) {
    inks.feed = job.printMode == 10 ? tools::InkFeed::BlackOnly : tools::InkFeed::FourInk;
    inks.toneKey.clear();
  }
  tools::ColourPipeline pipeline;
  if (!pipeline.build(inks, image, error)) {
    RCEndDoc(&job);
    return 2;
  }
  Halftoner dither(image, pipeline, job.printMode, res.multiplier, plan.rowsPer300, bpr);
  DocumentFeeder feeder(image, diffusion.plan(), pipeline);
  std::vector<uint8_t> planes(static_cast<size_t>(dither.planes()) * bpr);
  const int rows = dither.deviceRows();
  report.rows = rows;
  // The loop stops after the first refused row, since status is checked each time.
  for (int r = 0; r < rows && status == 0; ++r) {
    if (!report.diffusion) {
      dither.row(r, planes.data());
    } else if (!diffusion.row(r, feeder.row(r), planes.data())) {
      error = "the halftoner refused row " + std::to_string(r);
      status = 1;
      break;
    }
    if (RCOutputStrip(&job, planes.data(), r, 0, bpr) != 1) {
      error = "the engine refused row " + std::to_string(r);
      status = 1;
    }
    // Progress is reported for every row handed on, including one the engine refused.
    if (progress) progress(r + 1, rows);
  }
  // Page end, ink usage and document end run even after a failure, so the engine job is always
  // closed.
  RCEndPage(&job);
  RCGetInkUsage(&job, report.inkUsage);
  RCEndDoc(&job);
  // A failed write is reported only when no earlier error set the status.
  if (sink.failed && status == 0) {
    error = "writing the command stream failed";
    status = 2;
  }
  return status;
}

}  // namespace qul::rcprint
