/*
 * Scales raster rows of any resolution onto a 300 dpi page with a box filter and lays them on
 * white. start works out the source column range of each output column, clears the running sums
 * and writes white rows down to the raster's top. addRow adds each source row into the sums; once
 * every source row of the current scaled row is in, emitScaledRow averages them into a page row at
 * the left offset, then repeats that row for following scaled rows that need no new source row.
 * finish pads with white to the page height, so the calls go start, addRow per raster row, finish.
 */
#include "driver/page/raster_input.h"

#include <algorithm>
#include <cstring>

namespace qul::driver {

namespace {

// The source row range [y0, y1) of scaled row y of `out` rows from `in`.
void coverOf(int y, int out, int in, int& y0, int& y1) {
  // Downscaling 6 source rows to 2 gives [0, 3) and [3, 6); upscaling 1 row to 4 gives [0, 1) for
  // each, since y1 is never below y0 + 1.
  y0 = static_cast<int>(static_cast<long long>(y) * in / out);
  y1 = std::max(y0 + 1, static_cast<int>(static_cast<long long>(y + 1) * in / out));
}

int scaled(int pixels, int dpi) {
  if (dpi <= 0) return 0;
  // Rounds to the nearest 300 dpi pixel: 75 pixels at 150 dpi give (22500 + 75) / 150 = 150; at
  // least one pixel, and 0 for a non-positive dpi.
  return std::max(1, static_cast<int>((static_cast<long long>(pixels) * 300 + dpi / 2) / dpi));
}

}  // namespace

int RasterFormat::scaledWidth() const { return scaled(width, xDpi); }
int RasterFormat::scaledHeight() const { return scaled(height, yDpi); }

bool RasterFormat::valid(std::string& why) const {
  // At most 20 x 40 inches (the engine's page width field holds far more
  // than the halftoner takes; no page is longer).
  constexpr int kMaxWidth = 20 * 300, kMaxHeight = 40 * 300;
  // The checks run in this order and the first that fails sets why, so a bad size hides a bad
  // resolution.
  if (width <= 0 || height <= 0) {
    why = "the page has no pixels";
  } else if (xDpi < 75 || yDpi < 75 || xDpi > 4800 || yDpi > 4800) {
    why = "the resolution " + std::to_string(xDpi) + "x" + std::to_string(yDpi) + " dpi is out of range";
  } else if (outputWidth() > kMaxWidth || outputHeight() > kMaxHeight) {
    why = "the page of " + std::to_string(outputWidth()) + "x" + std::to_string(outputHeight()) +
          " pixels at 300 dpi is larger than 20 x 40 inches";
  } else if (left < 0 || top < 0 || left + scaledWidth() > outputWidth() || top + scaledHeight() > outputHeight()) {
    why = "the raster does not lie on the page";
  } else {
    return true;
  }
  return false;
}

void RasterInput::start(const RasterFormat& format, PageRows& rows) {
  f_ = format;
  rows_ = &rows;
  outW_ = f_.scaledWidth();
  outH_ = f_.scaledHeight();
  rows.start(f_.outputWidth(), f_.outputHeight(), false);
  taken_ = 0;
  scaledRow_ = 0;
  sums_.assign(static_cast<std::size_t>(outW_) * 3, 0);
  x0_.resize(outW_);
  x1_.resize(outW_);
  for (int x = 0; x < outW_; ++x) coverOf(x, outW_, f_.width, x0_[x], x1_[x]);
  emitBlankUntil(f_.top);
}

void RasterInput::emitBlankUntil(int pageRow) {
  while (rows_->received() < std::min(pageRow, rows_->height())) std::memset(rows_->append(), 255, rows_->width() * 3);
}

void RasterInput::addRow(const uint8_t* p) {
  // Rows past the raster's height, or after the last scaled row is out, are ignored.
  if (scaledRow_ >= outH_ || taken_ >= f_.height) return;
  const int bpp = f_.bytesPerPixel();
  for (int x = 0; x < outW_; ++x) {
    uint32_t* s = &sums_[static_cast<std::size_t>(x) * 3];
    for (int sx = x0_[x]; sx < x1_[x]; ++sx) {
      const uint8_t* px = p + static_cast<std::size_t>(sx) * bpp;
      switch (f_.pixels) {
        case RasterPixels::Rgb8:
          s[0] += px[0];
          s[1] += px[1];
          s[2] += px[2];
          break;
        case RasterPixels::Grey8:
          s[0] += px[0];
          s[1] += px[0];
          s[2] += px[0];
          break;
        case RasterPixels::Black8:
          // Black ink is inverted so that full ink (255) sums as RGB black.
          s[0] += 255u - px[0];
          s[1] += 255u - px[0];
          s[2] += 255u - px[0];
          break;
      }
    }
  }
  ++taken_;
  int y0, y1;
  coverOf(scaledRow_, outH_, f_.height, y0, y1);
  if (taken_ >= y1) emitScaledRow();
}

void RasterInput::emitScaledRow() {
  int y0, y1;
  coverOf(scaledRow_, outH_, f_.height, y0, y1);
  uint8_t* out = rows_->append();
  std::memset(out, 255, static_cast<std::size_t>(rows_->width()) * 3);
  uint8_t* at = out + static_cast<std::size_t>(f_.left) * 3;
  for (int x = 0; x < outW_; ++x) {
    const unsigned n = static_cast<unsigned>((y1 - y0) * (x1_[x] - x0_[x]));
    for (int c = 0; c < 3; ++c) {
      uint32_t& s = sums_[static_cast<std::size_t>(x) * 3 + c];
      // The average rounds to nearest; n is at least 1 because every row and column range covers
      // one source pixel. Each sum is cleared for the next scaled row.
      at[x * 3 + c] = static_cast<uint8_t>((s + n / 2) / n);
      s = 0;
    }
  }
  ++scaledRow_;
  // A scaled row that covers no raster row of its own (rasters below
  // 300 dpi) repeats the one before.
  while (scaledRow_ < outH_) {
    coverOf(scaledRow_, outH_, f_.height, y0, y1);
    if (y1 > taken_) break;
    // A 2-row raster at 150 dpi scales to 4 rows; scaled row 1 covers source row 0 again, so it is
    // the copy of row 0.
    std::memcpy(rows_->append(), out, static_cast<std::size_t>(rows_->width()) * 3);
    ++scaledRow_;
  }
}

void RasterInput::finish() {
  if (rows_ == nullptr) return;
  emitBlankUntil(rows_->height());
}

}  // namespace qul::driver
