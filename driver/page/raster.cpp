/*
 * Draws a synthetic test page and dithers page rows into the device planes of a print mode.
 * samplePage paints into a blank RgbImage through fillRect: a title bar, four ramps fading from
 * white, a hue sweep, a colour wheel and word-shaped blocks laid out by a fixed-seed generator, so
 * equal sizes always give the same page. Halftoner::row maps each device row back to a 300 dpi
 * page row and converts that row through the colour pipeline once, caching it by index. It then
 * sets a bit in a plane wherever an ink amount beats the 8 x 8 ordered-dither threshold; the mode
 * number decides which planes take the dots.
 */
#include "driver/page/raster.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "render/job_record.h"

namespace qul::driver {

namespace {

// 8 x 8 ordered-dither thresholds (0..63).
constexpr uint8_t kBayer[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
                                  {12, 44, 4, 36, 14, 46, 6, 38},  {60, 28, 52, 20, 62, 30, 54, 22},
                                  {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
                                  {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};

// Thresholds run from 2 to 254 in steps of 4: amount 0 never makes a dot, 255 always does, and 128
// passes the 32 cells whose value is at most 31, half the cell.
bool dot(uint8_t amount, int x, int y) { return amount > kBayer[y & 7][x & 7] * 4 + 2; }

void fillRect(RgbImage& im, int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
  // Bounds are clamped to the image and the end corners are exclusive, so shapes partly off the
  // page are clipped rather than written out of range.
  for (int y = std::max(0, y0); y < std::min(im.height, y1); ++y)
    for (int x = std::max(0, x0); x < std::min(im.width, x1); ++x) {
      uint8_t* p = &im.rgb[(static_cast<size_t>(y) * im.width + x) * 3];
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
}

}  // namespace

RgbImage samplePage(int width, int height) {
  RgbImage im = RgbImage::blank(width, height);
  const int margin = width / 20;
  const int inner = width - 2 * margin;
  // Title bar and ramps: cyan, magenta, yellow, grey, then a hue sweep.
  fillRect(im, margin, margin, width - margin, margin + height / 30, 20, 40, 120);
  const int rampH = height / 24;
  int y = margin + height / 20;
  const uint8_t ramps[4][3] = {{0, 255, 255}, {255, 0, 255}, {255, 255, 0}, {0, 0, 0}};
  // Rows 0 to 3 are the ink ramps and row 4 the hue sweep; each step moves down one ramp height
  // plus a third of one as a gap.
  for (int r = 0; r < 5; ++r, y += rampH + rampH / 3)
    for (int x = 0; x < inner; ++x) {
      const double t = static_cast<double>(x) / std::max(1, inner - 1);
      uint8_t c[3];
      if (r < 4) {
        // t = 0 gives white (255) and t = 1 the ramp's own colour; for the cyan ramp the red
        // channel runs 255 down to 0 while green and blue stay 255.
        for (int ch = 0; ch < 3; ++ch) c[ch] = static_cast<uint8_t>(255 - t * (255 - ramps[r][ch]));
      } else {
        const double h = t * 6.0;
        // At t = 1, h is 6, so the modulo folds it to segment 0 with f = 0, pure red, and the
        // sweep closes on the colour it began with.
        const int i = static_cast<int>(h) % 6;
        const double f = h - std::floor(h);
        const double v[6][3] = {{1, f, 0}, {1 - f, 1, 0}, {0, 1, f}, {0, 1 - f, 1}, {f, 0, 1}, {1, 0, 1 - f}};
        for (int ch = 0; ch < 3; ++ch) c[ch] = static_cast<uint8_t>(v[i][ch] * 255);
      }
      fillRect(im, margin + x, y, margin + x + 1, y + rampH, c[0], c[1], c[2]);
    }
  // A colour wheel.
  const int cx = margin + inner / 4, cy = y + height / 8, rad = std::min(inner / 5, height / 9);
  for (int yy = cy - rad; yy <= cy + rad; ++yy)
    for (int xx = cx - rad; xx <= cx + rad; ++xx) {
      const double dx = xx - cx, dy = yy - cy, d = std::sqrt(dx * dx + dy * dy);
      if (d > rad) continue;
      // The angle is mapped to 0..1 around the circle and s runs from 0 at the centre (white) to 1
      // at the rim; the three cosines are about 2.09 radians apart, so each channel peaks at a
      // different angle.
      const double a = (std::atan2(dy, dx) + M_PI) / (2 * M_PI);
      const double s = d / rad;
      fillRect(im, xx, yy, xx + 1, yy + 1, static_cast<uint8_t>(255 * (1 - s * (0.5 + 0.5 * std::cos(a * 6.283)))),
               static_cast<uint8_t>(255 * (1 - s * (0.5 + 0.5 * std::cos(a * 6.283 - 2.09)))),
               static_cast<uint8_t>(255 * (1 - s * (0.5 + 0.5 * std::cos(a * 6.283 + 2.09)))));
    }
  // Lines of "words": black blocks of varied widths, like a printed paragraph.
  unsigned seed = 12345;
  // A linear congruential step returning the upper bits; the fixed seed makes every call with the
  // same size draw the same words.
  auto next = [&seed]() { return (seed = seed * 1103515245u + 12345u) >> 16; };
  const int lineH = std::max(4, height / 110);
  // Lines start level with the top of the wheel and step two line heights, stopping at the bottom
  // margin or after 60 lines.
  for (int line = 0, ty = cy - rad; ty < height - margin - lineH && line < 60; ++line, ty += lineH * 2) {
    int tx = margin + inner / 2;
    // Each line's right end is pulled in by up to inner/8, which gives ragged line ends.
    const int end = width - margin - static_cast<int>(next() % (inner / 8 + 1));
    while (tx < end) {
      const int word = lineH + static_cast<int>(next() % (lineH * 5));
      fillRect(im, tx, ty, std::min(tx + word, end), ty + lineH, 10, 10, 10);
      tx += word + lineH;
    }
    // Once a line is more than four line heights below the wheel, the left half of the page is
    // filled as well.
    if (ty > cy + rad + lineH * 4 && tx > 0) {
      // Below the wheel the text runs the full width.
      int lx = margin;
      while (lx < margin + inner / 2 - lineH) {
        const int word = lineH + static_cast<int>(next() % (lineH * 5));
        fillRect(im, lx, ty, std::min(lx + word, margin + inner / 2 - lineH), ty + lineH, 10, 10, 10);
        lx += word + lineH;
      }
    }
  }
  return im;
}

Halftoner::Halftoner(const PageRows& rows, ColourPipeline& pipeline, int mode, int multiplier,
                     int rowsPer300, int bytesPerRow)
    : rows_(rows), pipeline_(pipeline), mode_(mode), multiplier_(multiplier), rowsPer300_(rowsPer300),
      bytesPerRow_(bytesPerRow), planes_(qul::render::suppliedPlanes(mode)) {
  // One page row of pipeline output: one byte per pixel for black only, four (C, M, Y, K)
  // otherwise.
  converted_.resize(static_cast<size_t>(rows_.width()) * pipeline_.bytesPerPixel());
}

void Halftoner::set(uint8_t* out, int plane, int x) const {
  // Bits are most significant first and plane p starts p x bytesPerRow bytes into out; x = 10 sets
  // mask 0x20 in byte 1 of the plane.
  out[static_cast<size_t>(plane) * bytesPerRow_ + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
}

void Halftoner::row(int r, uint8_t* out) {
  // set only ORs bits in, so all planes are cleared first; device rows below the page come out
  // blank.
  std::fill(out, out + static_cast<size_t>(planes_) * bytesPerRow_, 0);
  // With rowsPer300 = 2, device rows 6 and 7 both read page row 3, and the cached conversion
  // serves the second.
  const int sy = r / rowsPer300_;
  if (sy >= rows_.height()) return;
  if (sy != convertedRow_) {
    pipeline_.convertPixels(rows_.rgb(sy), rows_.rgb16(sy), rows_.width(), converted_.data());
    convertedRow_ = sy;
  }
  // The width is bounded by both the row buffer and the page spread across the multiplier,
  // whichever is smaller.
  const int devWidth = std::min(bytesPerRow_ * 8, rows_.width() * multiplier_);
  const bool blackOnly = pipeline_.bytesPerPixel() == 1;
  for (int x = 0; x < devWidth; ++x) {
    const int sx = x / multiplier_;
    struct {
      uint8_t c, m, y, k;
    } in{};
    if (blackOnly) {
      in.k = converted_[sx];
    } else {
      const uint8_t* p = &converted_[static_cast<size_t>(sx) * 4];
      in = {static_cast<uint8_t>(p[0] - p[3]), static_cast<uint8_t>(p[1] - p[3]), static_cast<uint8_t>(p[2] - p[3]),
            p[3]};
    }
    // Modes 13, 14 and 20 split each colour over two planes chosen by a checkerboard of x + r;
    // modes 15 and 20 print light cyan and magenta below 96 on extra planes, scaled by 8/3 so 95
    // becomes 253.
    const bool twoPlanes = mode_ == 13 || mode_ == 14 || mode_ == 20;
    const bool light = mode_ == 15 || mode_ == 20;
    const int colourPlanes = twoPlanes ? 6 : 3;
    // Mode 10 puts only black on plane 0 and skips the colour planes.
    if (mode_ == 10) {
      if (dot(in.k, x, r)) set(out, 0, x);
      continue;
    }
    const uint8_t amounts[3] = {in.c, in.m, in.y};
    for (int g = 0; g < 3; ++g) {
      const int a = amounts[g];
      if (light && g < 2 && a < 96) {
        if (dot(static_cast<uint8_t>(a * 8 / 3), x, r)) set(out, colourPlanes + g, x);
        continue;
      }
      if (!dot(static_cast<uint8_t>(a), x, r)) continue;
      set(out, twoPlanes ? 2 * g + ((x + r) & 1) : g, x);
    }
    // Modes 12, 14, 15 and 20 carry black on the last plane.
    if (mode_ == 12 || mode_ == 14 || light) {
      if (dot(in.k, x, r)) set(out, planes_ - 1, x);
    }
  }
}

}  // namespace qul::driver
