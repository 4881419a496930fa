#include "driver/page/page_printer.h"

#include <algorithm>
#include <cstring>

#include "driver/colour/colour_pipeline.h"
#include "driver/page/diffusion.h"
#include "driver/page/page_rows.h"
#include "driver/page/raster.h"
#include "render/band_query.h"
#include "render/job_record.h"
#include "render/print_mode.h"
#include "render/rc_exports.h"

namespace qul::driver {

namespace {

// Failures of printImage.
constexpr int kRefused = 1, kNotBuilt = 2;

bool anyDot(const uint8_t* p, std::size_t n) {
  return std::any_of(p, p + n, [](uint8_t b) { return b != 0; });
}

}  // namespace

struct PagePrinter::Job {
  PrintSettings settings;
  StreamSink sink;
  RowProgress progress;
  bool sinkFailed = false;
  bool open = false;      // the engine's document is started
  int failure = 0;        // kRefused or kNotBuilt once the page failed
  RCJobRecord record{};
  PrintReport report;

  PageRows rows;
  RasterInput input;
  bool wholeImage = false;  // rows come through addImageRows
  ModePlan plan;
  int bytesPerRow = 0;
  int deviceRows = 0;
  int blackPlane = -1;
  std::unique_ptr<DiffusionHalftoner> diffusion;
  ColourPipeline plain;
  std::unique_ptr<ColourPipeline> composite;  // built when a band first needs it
  ModeInks inks;
  std::unique_ptr<DocumentFeeder> feeder;
  std::unique_ptr<Halftoner> dither;
  std::vector<uint8_t> planes;  // one device row

  // Bands (300 dpi, colour and black): the rows of the band being filled,
  // halftoned once, and the error diffusion's state at its start.
  bool byBands = false;
  bool bandOpen = false;
  render::BandAhead band;
  std::vector<uint8_t> bandPlanes, againPlanes;
  DiffusionHalftoner::State atBandStart, afterBand;
  std::vector<bool> compositeRows;  // page rows separated for composite black

  int nextDevice = 0;    // next device row handed to the engine
  int nextHalftoned = 0; // next device row halftoned (bands)

  ~Job() {
    if (open) RCEndDoc(&record);
  }

  // The engine's output routine.
  static void writeOut(void* ctx, int32_t, int32_t, const uint8_t* bytes, uint32_t count) {
    auto* job = static_cast<Job*>(ctx);
    if (!job->sinkFailed && !job->sink(bytes, count)) job->sinkFailed = true;
  }

  int rowSize() const { return static_cast<int>(planes.size()); }
  bool available(int r) const {
    const int sy = r / plan.rowsPer300;
    return sy < rows.received() || sy >= rows.height();
  }
  bool fail(int code, std::string message, std::string& error) {
    failure = code;
    error = std::move(message);
    return false;
  }
  bool start(const RasterFormat& format, std::string& error);
  bool pump(std::string& error);
  bool halftone(int r, uint8_t* out, std::string& error);
  bool hand(int r, const uint8_t* rowPlanes, std::string& error);
  bool closeBand(std::string& error);
  bool buildComposite(std::string& error);
};

bool PagePrinter::Job::start(const RasterFormat& format, std::string& error) {
  const PrintSettings& s = settings;
  const int width = rows.width(), height = rows.height();
  std::memset(&record, 0, sizeof record);
  record.output = &writeOut;
  record.outputContext = this;
  record.pageWidth = static_cast<uint16_t>((width + 15) / 16 * 16);
  record.pageLength = height;
  record.resolution = static_cast<uint8_t>(s.resolution);
  record.cartridges = static_cast<uint8_t>(s.cartridges);
  record.quality = static_cast<uint8_t>(s.quality);
  record.pageOptionO1 = static_cast<uint8_t>(s.o1);
  record.pageOptionO2 = static_cast<uint8_t>(s.o2);
  record.finePass = s.fine ? 2 : 0;
  record.mediaType = static_cast<uint8_t>(s.media);
  record.keepBlack = s.keepBlack ? 1 : 0;
  record.headAlignD4 = static_cast<uint8_t>(s.align);
  record.compress = s.raw ? 0 : 1;
  report.pageWidth = record.pageWidth;
  if (RCStartDoc(&record) != 1) return fail(kRefused, "the engine refused the job", error);
  open = true;
  if (RCStartPage(&record) != 1)
    return fail(kRefused, "the engine refused the page (width " + std::to_string(record.pageWidth) + ")", error);
  const auto res = render::resolutionFor(record.resolution);
  bytesPerRow = (record.pageWidth + 7) / 8 * res.multiplier;
  plan = planFor(record.printMode, res.multiplier, res.resolutionClass, bytesPerRow);
  diffusion = std::make_unique<DiffusionHalftoner>(plan);
  report.printMode = record.printMode;
  report.dpi = res.dpi;
  report.diffusion = !s.threshold && diffusion->ready();
  // The dither takes four inks (or black alone) from the pipeline.
  inks = diffusion->plan().inks;
  if (!report.diffusion) {
    inks.feed = record.printMode == render::kModeBlack ? InkFeed::BlackOnly : InkFeed::FourInk;
    inks.toneKey.clear();
  }
  if (!plain.build(inks, ToneCurves::builtIn(), format.iccProfile, format.greyProfile, error)) {
    failure = kNotBuilt;
    return false;
  }
  if (report.diffusion) feeder = std::make_unique<DocumentFeeder>(rows, diffusion->plan(), plain);
  else dither = std::make_unique<Halftoner>(rows, plain, record.printMode, res.multiplier, plan.rowsPer300, bytesPerRow);
  const auto black = std::find(plan.planeInks.begin(), plan.planeInks.end(), kInkBlack);
  blackPlane = black == plan.planeInks.end() ? -1 : static_cast<int>(black - plan.planeInks.begin());
  planes.assign(static_cast<std::size_t>(report.diffusion ? diffusion->planes() : dither->planes()) * bytesPerRow, 0);
  deviceRows = height * plan.rowsPer300;
  report.rows = deviceRows;
  // Only where the engine may move black does the driver work band by band.
  byBands = report.diffusion && inks.blackMayMove && render::BandQuery(&record).blackMayMove() && blackPlane >= 0;
  compositeRows.assign(byBands ? height : 0, false);
  if (byBands) feeder->useFor(compositeRows, plain);
  return true;
}

bool PagePrinter::Job::halftone(int r, uint8_t* out, std::string& error) {
  if (!report.diffusion) {
    dither->row(r, out);
    return true;
  }
  if (diffusion->row(r, feeder->row(r), out)) return true;
  return fail(kRefused, "the halftoner refused row " + std::to_string(r), error);
}

bool PagePrinter::Job::hand(int r, const uint8_t* rowPlanes, std::string& error) {
  if (RCOutputStrip(&record, rowPlanes, r, 0, bytesPerRow) != 1)
    return fail(kRefused, "the engine refused row " + std::to_string(r), error);
  if (sinkFailed) return fail(kNotBuilt, "writing the command stream failed", error);
  if (progress) progress(r + 1, deviceRows);
  return true;
}

bool PagePrinter::Job::buildComposite(std::string& error) {
  if (composite) return true;
  ModeInks moved = inks;
  moved.compositeBlack = true;
  composite = std::make_unique<ColourPipeline>();
  if (composite->buildAlike(plain, moved, error)) return true;
  composite.reset();
  failure = kNotBuilt;
  return false;
}

// A band is halftoned once with black planned for black ink. If the engine
// would print its black as composite black (the band holds colour), the rows
// of the band whose black it moves are separated again for composite black
// and the band is halftoned again from the error it started with. Should the
// band then hold no colour (its only colour was that composite black) the
// engine prints black ink after all, and the first rendering is kept.
//
// The decision covers the band's own rows, from the first row after the
// previous band end to the row that ends this band (the rows whose colour
// the engine gathers for the band). The engine applies it to the black of
// its band window, which ends with the same row but can start a row or more
// earlier (see render/scheduler.cpp, Scheduler::nextBand): such earlier rows
// were handed to the engine with the previous band and keep the separation
// they were printed with.
bool PagePrinter::Job::closeBand(std::string& error) {
  const int first = band.firstRow, last = nextHalftoned - 1, size = rowSize();
  const render::BandQuery query(&record);
  auto holdsColour = [&](const std::vector<uint8_t>& p) {
    for (int r = first; r <= last; ++r)
      if (query.rowHoldsColour(p.data() + static_cast<std::size_t>(r - first) * size, 0, bytesPerRow)) return true;
    return false;
  };
  const uint8_t* kept = bandPlanes.data();
  if (query.printsCompositeBlack(holdsColour(bandPlanes))) {
    bool moved = false;
    for (int r = std::max(first, band.windowFirst); r <= std::min(last, band.windowLast); ++r) {
      const uint8_t* k = bandPlanes.data() + static_cast<std::size_t>(r - first) * size +
                         static_cast<std::size_t>(blackPlane) * bytesPerRow;
      if (anyDot(k, bytesPerRow)) moved = compositeRows[r] = true;
    }
    if (moved) {
      if (!buildComposite(error)) return false;
      feeder->useFor(compositeRows, *composite);
      diffusion->save(afterBand);
      diffusion->restore(atBandStart);
      feeder->forget();
      againPlanes.resize(bandPlanes.size());
      for (int r = first; r <= last; ++r)
        if (!halftone(r, againPlanes.data() + static_cast<std::size_t>(r - first) * size, error)) return false;
      feeder->forget();
      if (query.printsCompositeBlack(holdsColour(againPlanes))) {
        kept = againPlanes.data();
        ++report.compositeBands;
      } else {
        diffusion->restore(afterBand);
        for (int r = first; r <= last; ++r) compositeRows[r] = false;
      }
    }
  }
  for (int r = first; r <= last; ++r)
    if (!hand(r, kept + static_cast<std::size_t>(r - first) * size, error)) return false;
  nextDevice = last + 1;
  bandOpen = false;
  return true;
}

bool PagePrinter::Job::pump(std::string& error) {
  while (nextDevice < deviceRows) {
    if (!byBands) {
      if (!available(nextDevice)) break;
      if (!halftone(nextDevice, planes.data(), error) || !hand(nextDevice, planes.data(), error)) return false;
      rows.keepFrom(++nextDevice / plan.rowsPer300);
      continue;
    }
    if (!bandOpen) {
      band = render::BandQuery(&record).nextBand();
      bandOpen = true;
      nextHalftoned = nextDevice;
      diffusion->save(atBandStart);
      rows.keepFrom(nextDevice / plan.rowsPer300);
    }
    const int last = std::min(band.lastRow, deviceRows - 1);
    bandPlanes.resize(static_cast<std::size_t>(last - band.firstRow + 1) * rowSize());
    for (; nextHalftoned <= last && available(nextHalftoned); ++nextHalftoned) {
      uint8_t* out = bandPlanes.data() + static_cast<std::size_t>(nextHalftoned - band.firstRow) * rowSize();
      if (!halftone(nextHalftoned, out, error)) return false;
    }
    if (nextHalftoned <= last) break;
    if (!closeBand(error)) return false;
  }
  return true;
}

PagePrinter::PagePrinter() = default;
PagePrinter::~PagePrinter() = default;

int PagePrinter::failure() const { return job_ ? job_->failure : 0; }

const PrintReport& PagePrinter::report() const {
  static const PrintReport kNone;
  return job_ ? job_->report : kNone;
}

bool PagePrinter::start(const PrintSettings& settings, const RasterFormat& format, StreamSink sink,
                        std::string& error, RowProgress progress) {
  job_ = std::make_unique<Job>();
  if (!format.valid(error)) {
    job_->failure = kRefused;
    return false;
  }
  job_->settings = settings;
  job_->sink = std::move(sink);
  job_->progress = std::move(progress);
  job_->input.start(format, job_->rows);
  return job_->start(format, error) && job_->pump(error);
}

bool PagePrinter::addRows(const uint8_t* rows, int count, std::size_t stride, std::string& error) {
  if (!job_ || job_->failure != 0) return job_ && job_->fail(job_->failure, "the page has failed", error);
  for (int i = 0; i < count; ++i) job_->input.addRow(rows + static_cast<std::size_t>(i) * stride);
  return job_->pump(error);
}

bool PagePrinter::addImageRows(const RgbImage& image, int y0, int count, std::string& error) {
  if (!job_ || job_->failure != 0) return job_ && job_->fail(job_->failure, "the page has failed", error);
  PageRows& rows = job_->rows;
  if (rows.received() == 0 && y0 == 0 && !image.rgb16.empty()) rows.start(image.width, image.height, true);
  const std::size_t n = static_cast<std::size_t>(image.width) * 3;
  for (int y = y0; y < y0 + count && y < image.height; ++y) {
    std::memcpy(rows.append(), image.row(y), n);
    if (uint16_t* wide = rows.append16()) std::memcpy(wide, image.rgb16.data() + y * n, n * sizeof(uint16_t));
  }
  return job_->pump(error);
}

bool PagePrinter::finish(PrintReport& report, std::string& error) {
  if (!job_) return false;
  Job& j = *job_;
  bool ok = j.failure == 0;
  if (ok) {
    j.input.finish();
    ok = j.pump(error);
  }
  if (j.open) {
    RCEndPage(&j.record);
    RCGetInkUsage(&j.record, j.report.inkUsage);
    RCEndDoc(&j.record);
    j.open = false;
  }
  if (ok && j.sinkFailed) ok = j.fail(kNotBuilt, "writing the command stream failed", error);
  report = j.report;
  return ok;
}

int printImage(const RgbImage& image, const PrintSettings& settings, const StreamSink& sink, PrintReport& report,
               std::string& error, const RowProgress& progress) {
  RasterFormat format;
  format.width = image.width;
  format.height = image.height;
  format.iccProfile = image.iccProfile;
  format.greyProfile = image.greyProfile;
  PagePrinter printer;
  // Bands of rows at a time, as a raster source would hand them.
  constexpr int kRowsAtOnce = 64;
  bool ok = printer.start(settings, format, sink, error, progress);
  report = printer.report();
  for (int y = 0; ok && y < image.height; y += kRowsAtOnce)
    ok = printer.addImageRows(image, y, std::min(kRowsAtOnce, image.height - y), error);
  std::string endError;
  const bool ended = printer.finish(report, ok ? error : endError);
  if (ok && ended) return 0;
  return printer.failure();
}

}  // namespace qul::driver
