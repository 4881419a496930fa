#include "driver/page/page_printer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/job_record.h"
#include "render/print_mode.h"
#include "render/rc_exports.h"
#include "driver/colour/colour_pipeline.h"
#include "driver/page/diffusion.h"
#include "driver/page/raster.h"
#include "tools/streamview/stream_view.h"

namespace qul::driver {

namespace {

struct Sink {
  const StreamSink* write;
  bool failed = false;
};

void writeOut(void* ctx, int32_t, int32_t, const uint8_t* bytes, uint32_t count) {
  auto* sink = static_cast<Sink*>(ctx);
  if (!sink->failed && !(*sink->write)(bytes, count)) sink->failed = true;
}


// The colour conversions of a page, built once for all its renderings: for
// black ink, and for black the engine prints as composite black.
struct PagePipelines {
  driver::ColourPipeline plain, composite;
  bool plainBuilt = false, compositeBuilt = false;
};

// One rendering of the page. Document rows marked in `composite` are
// separated for black printed as composite black; `blackSent`, when given,
// marks the document rows whose halftoned planes hold black dots.
int renderPage(const driver::RgbImage& image, const PrintSettings& s, const StreamSink& write, PrintReport& report,
               std::string& error, const RowProgress& progress, PagePipelines& pipes,
               const std::vector<bool>* composite, std::vector<bool>* blackSent) {
  Sink sink{&write};
  RCJobRecord job;
  std::memset(&job, 0, sizeof job);
  job.output = &writeOut;
  job.outputContext = &sink;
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
  if (RCStartDoc(&job) != 1 || RCStartPage(&job) != 1) {
    error = "the engine refused the page (width " + std::to_string(job.pageWidth) + ")";
    if (job.engineHandle != 0) RCEndDoc(&job);
    return 1;
  }
  const auto res = render::resolutionFor(job.resolution);
  const int bpr = (job.pageWidth + 7) / 8 * res.multiplier;
  const ModePlan plan = planFor(job.printMode, res.multiplier, res.resolutionClass, bpr);
  DiffusionHalftoner diffusion(plan);
  report.printMode = job.printMode;
  report.dpi = res.dpi;
  report.diffusion = !s.threshold && diffusion.ready();
  // The dither takes four inks (or black alone) from the pipeline.
  driver::ModeInks inks = diffusion.plan().inks;
  if (!report.diffusion) {
    inks.feed = job.printMode == 10 ? driver::InkFeed::BlackOnly : driver::InkFeed::FourInk;
    inks.toneKey.clear();
  }
  driver::ColourPipeline& pipeline = pipes.plain;
  if (!pipes.plainBuilt && !(pipes.plainBuilt = pipeline.build(inks, image, error))) {
    RCEndDoc(&job);
    return 2;
  }
  Halftoner dither(image, pipeline, job.printMode, res.multiplier, plan.rowsPer300, bpr);
  DocumentFeeder feeder(image, diffusion.plan(), pipeline);
  if (composite != nullptr && report.diffusion) {
    driver::ModeInks moved = inks;
    moved.compositeBlack = true;
    if (!pipes.compositeBuilt && !(pipes.compositeBuilt = pipes.composite.build(moved, image, error))) {
      RCEndDoc(&job);
      return 2;
    }
    feeder.useFor(*composite, pipes.composite);
  }
  const auto black = std::find(plan.planeInks.begin(), plan.planeInks.end(), driver::kInkBlack);
  const int blackPlane = black == plan.planeInks.end() ? -1 : static_cast<int>(black - plan.planeInks.begin());
  if (blackSent) blackSent->assign(image.height, false);
  std::vector<uint8_t> planes(static_cast<size_t>(dither.planes()) * bpr);
  const int rows = dither.deviceRows();
  report.rows = rows;
  for (int r = 0; r < rows && status == 0; ++r) {
    if (!report.diffusion) {
      dither.row(r, planes.data());
    } else if (!diffusion.row(r, feeder.row(r), planes.data())) {
      error = "the halftoner refused row " + std::to_string(r);
      status = 1;
      break;
    }
    const int sy = r / plan.rowsPer300;
    if (blackSent && blackPlane >= 0 && sy < image.height) {
      const uint8_t* k = planes.data() + static_cast<size_t>(blackPlane) * bpr;
      if (std::any_of(k, k + bpr, [](uint8_t b) { return b != 0; })) (*blackSent)[sy] = true;
    }
    if (RCOutputStrip(&job, planes.data(), r, 0, bpr) != 1) {
      error = "the engine refused row " + std::to_string(r);
      status = 1;
    }
    if (progress) progress(r + 1, rows);
  }
  RCEndPage(&job);
  RCGetInkUsage(&job, report.inkUsage);
  RCEndDoc(&job);
  if (sink.failed && status == 0) {
    error = "writing the command stream failed";
    status = 2;
  }
  return status;
}

// The document rows whose black the engine printed with the colours: black
// was sent on them, and the stream holds no black dot on their device rows.
// A stream the viewer cannot read (none the engine makes) marks no row, and
// the page prints as first rendered.
std::vector<bool> rowsWithBlackMoved(const std::vector<uint8_t>& stream, const std::vector<bool>& blackSent) {
  std::vector<bool> moved(blackSent.size(), false);
  if (std::none_of(blackSent.begin(), blackSent.end(), [](bool b) { return b; })) return moved;
  streamview::StreamDoc doc;
  streamview::ParseError perr;
  if (!streamview::parseStream(stream.data(), stream.size(), {}, doc, perr) || doc.pages.size() != 1) return moved;
  const streamview::PageImage& page = doc.pages[0];
  const int perRow = std::max(1, static_cast<int>(std::lround(streamview::deviceDpiY(page.resolutionClass) / 300)));
  for (std::size_t sy = 0; sy < blackSent.size(); ++sy) {
    if (!blackSent[sy]) continue;
    bool printed = false;
    for (int q = 0; q < perRow && !printed; ++q) {
      const int y = static_cast<int>(sy) * perRow + q;
      for (int x = 0; x < page.width && !printed; ++x) printed = page.count(streamview::kBlack, x, y) != 0;
    }
    moved[sy] = !printed;
  }
  return moved;
}

}  // namespace

// At 300 dpi with colour and black the engine prints the black of every band
// that holds colour with cyan, magenta and yellow on one spot, which prints
// darker than black ink; which band holds colour depends on the band's
// geometry in the engine. So the page is rendered, the rows whose black was
// moved are read back from the stream, and the page is rendered again with
// those rows separated for composite black. A row whose band then holds no
// colour any more (its only colour was its own rich black) prints black ink
// after all: it goes back to plain black for a third rendering, which is kept.
int printImage(const driver::RgbImage& image, const PrintSettings& s, const StreamSink& write, PrintReport& report,
               std::string& error, const RowProgress& progress) {
  PagePipelines pipes;
  if (s.resolution != 0 || s.threshold)
    return renderPage(image, s, write, report, error, progress, pipes, nullptr, nullptr);
  constexpr int kRenderings = 3;
  std::vector<uint8_t> stream;
  const StreamSink keep = [&stream](const uint8_t* b, std::size_t n) {
    stream.insert(stream.end(), b, b + n);
    return true;
  };
  std::vector<bool> composite, blackSent;
  int rows = 0;
  for (int pass = 0; pass < kRenderings; ++pass) {
    stream.clear();
    const RowProgress step = [&](int done, int total) {
      rows = total;
      if (progress) progress(pass * total + done, kRenderings * total);
    };
    const int status =
        renderPage(image, s, keep, report, error, step, pipes, pass == 0 ? nullptr : &composite, &blackSent);
    if (status != 0) return status;
    if (report.printMode != render::kModeColourBlack || !report.diffusion) break;
    const std::vector<bool> moved = rowsWithBlackMoved(stream, blackSent);
    if (pass == 0) {
      if (std::none_of(moved.begin(), moved.end(), [](bool m) { return m; })) break;
      composite = moved;
      continue;
    }
    // A row separated for composite black whose black the engine printed
    // as black after all goes back to black (rows without black stay as
    // they were); rows are only ever taken out, so the passes end.
    bool settled = true;
    for (std::size_t y = 0; y < moved.size(); ++y)
      if (blackSent[y] && composite[y] && !moved[y]) {
        composite[y] = false;
        settled = false;
      }
    if (settled) break;
  }
  if (progress && rows > 0) progress(kRenderings * rows, kRenderings * rows);
  if (!write(stream.data(), stream.size())) {
    error = "writing the command stream failed";
    return 2;
  }
  return 0;
}

}  // namespace qul::driver
