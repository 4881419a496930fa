#include "printerapp/page_output.h"

#include <algorithm>
#include <vector>

#include "tools/common/png_io.h"
#include "tools/rcprint/printer.h"
#include "tools/rcprint/raster.h"

namespace qul::printerapp {

namespace {

// The halftoner takes its pixels at 300 per inch; the engine prints them at
// the resolution the selector asks for.
constexpr int kDriverDpi = 300;

int scaled(long long pixels, int dpi) { return static_cast<int>((pixels * kDriverDpi + dpi - 1) / dpi); }

}  // namespace

// The page as it comes in, brought to 300 pixels per inch with a box filter
// as its rows arrive: one row of sums is kept for the output row being built.
struct PageOutput::Page {
  PageSettings settings;
  int width = 0, height = 0, dpi = kDriverDpi;
  bool colour = true;
  int rowsIn = 0;
  int outRow = 0;                 // the output row the sums belong to
  std::vector<std::uint32_t> sums;
  std::vector<std::uint32_t> counts;
  tools::RgbImage image;

  void flushRow() {
    if (outRow >= image.height) return;
    std::uint8_t* out = image.row(outRow);
    for (int x = 0; x < image.width; ++x) {
      const std::uint32_t n = counts[x];
      if (n == 0) continue;
      for (int c = 0; c < 3; ++c) out[x * 3 + c] = static_cast<std::uint8_t>((sums[x * 3 + c] + n / 2) / n);
    }
    std::fill(sums.begin(), sums.end(), 0);
    std::fill(counts.begin(), counts.end(), 0);
  }

  void add(const std::uint8_t* row) {
    const int target = static_cast<int>(static_cast<long long>(rowsIn) * kDriverDpi / dpi);
    if (target != outRow) {
      flushRow();
      outRow = target;
    }
    const int bpp = colour ? 3 : 1;
    for (int x = 0; x < width; ++x) {
      const int ox = static_cast<int>(static_cast<long long>(x) * kDriverDpi / dpi);
      const std::uint8_t* p = row + static_cast<std::size_t>(x) * bpp;
      for (int c = 0; c < 3; ++c) sums[ox * 3 + c] += colour ? p[c] : p[0];
      ++counts[ox];
    }
    ++rowsIn;
  }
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
  auto page = std::make_unique<Page>();
  page->settings = settings;
  page->width = width;
  page->height = height;
  page->dpi = dpi;
  page->colour = colour;
  page->image = tools::RgbImage::blank(scaled(width, dpi), scaled(height, dpi));
  page->sums.assign(static_cast<std::size_t>(page->image.width) * 3, 0);
  page->counts.assign(static_cast<std::size_t>(page->image.width), 0);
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
  page_->add(row);
  return true;
}

bool PageOutput::endPage(std::string& error) {
  if (!page_) {
    error = "no page was started";
    return false;
  }
  page_->flushRow();
  std::unique_ptr<Page> page = std::move(page_);
  rcprint::PrintSettings s;
  s.resolution = page->settings.resolutionSelector;
  s.cartridges = page->settings.cartridges;
  s.quality = page->settings.quality;
  s.fine = page->settings.fine;
  s.media = page->settings.media;
  rcprint::PrintReport report;
  return rcprint::printImage(page->image, s, sink_, report, error) == 0;
}

void PageOutput::cancel() { page_.reset(); }

bool writeSamplePage(const std::string& path, double widthIn, double lengthIn, std::string& error) {
  const int w = static_cast<int>(widthIn * kDriverDpi), h = static_cast<int>(lengthIn * kDriverDpi);
  if (w <= 0 || h <= 0) {
    error = "the test page has no size";
    return false;
  }
  return tools::writeRgbPng(path, rcprint::samplePage(w, h), error);
}

}  // namespace qul::printerapp
