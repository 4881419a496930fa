#include "printerapp/page_output.h"

#include "driver/page/page_printer.h"
#include "driver/page/png_io.h"
#include "driver/page/raster.h"

namespace qul::printerapp {

namespace {

// The driver takes its pixels at 300 per inch; the engine prints them at the
// resolution the selector asks for.
constexpr int kDriverDpi = 300;

}  // namespace

// One page in the driver: rows go to the page printer as they come, and the
// stream bytes it finishes go to the sink at once. Once cancelled, the sink
// takes nothing more (not even the end of the engine's document).
struct PageOutput::Page {
  driver::PagePrinter printer;
  bool cancelled = false;
  int rowsIn = 0, height = 0;
};

PageOutput::PageOutput(StreamSink sink) : sink_(std::move(sink)) {}
PageOutput::~PageOutput() = default;

bool PageOutput::startPage(const PageSettings& settings, int width, int height, int dpi, bool colour,
                           std::string& error) {
  if (width <= 0 || height <= 0 || dpi < 75 || dpi > 4800) {
    error = "the page " + std::to_string(width) + "x" + std::to_string(height) + " at " + std::to_string(dpi) +
            " dpi cannot be printed";
    return false;
  }
  driver::PrintSettings s;
  s.resolution = settings.resolutionSelector;
  s.cartridges = settings.cartridges;
  s.quality = settings.quality;
  s.fine = settings.fine;
  s.media = settings.media;
  driver::RasterFormat format;
  format.width = width;
  format.height = height;
  format.xDpi = format.yDpi = dpi;
  format.pixels = colour ? driver::RasterPixels::Rgb8 : driver::RasterPixels::Grey8;
  auto page = std::make_unique<Page>();
  page->height = height;
  Page* p = page.get();
  const StreamSink& out = sink_;
  const driver::StreamSink sink = [p, &out](const std::uint8_t* bytes, std::size_t count) {
    return !p->cancelled && out(bytes, count);
  };
  page_.reset();
  if (!page->printer.start(s, format, sink, error)) return false;
  page_ = std::move(page);
  return true;
}

bool PageOutput::addRow(const std::uint8_t* row, std::string& error) {
  if (!page_) {
    error = "a row came outside a page";
    return false;
  }
  if (page_->rowsIn >= page_->height) {
    error = "the page has more rows than it announced";
    return false;
  }
  ++page_->rowsIn;
  return page_->printer.addRows(row, 1, 0, error);
}

bool PageOutput::endPage(std::string& error) {
  if (!page_) {
    error = "no page was started";
    return false;
  }
  std::unique_ptr<Page> page = std::move(page_);
  driver::PrintReport report;
  return page->printer.finish(report, error);
}

void PageOutput::cancel() {
  if (page_) page_->cancelled = true;
  page_.reset();
}

bool writeSamplePage(const std::string& path, double widthIn, double lengthIn, std::string& error) {
  const int w = static_cast<int>(widthIn * kDriverDpi), h = static_cast<int>(lengthIn * kDriverDpi);
  if (w <= 0 || h <= 0) {
    error = "the test page has no size";
    return false;
  }
  return driver::writeRgbPng(path, driver::samplePage(w, h), error);
}

}  // namespace qul::printerapp
