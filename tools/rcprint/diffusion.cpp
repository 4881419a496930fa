#include "tools/rcprint/diffusion.h"

#include <algorithm>
#include <cstring>

#include "render/job_record.h"

namespace qul::rcprint {

DiffusionHalftoner::DiffusionHalftoner(const Image& image, int mode, int multiplier, int rowsPer300,
                                       int bytesPerRow)
    : image_(image), mode_(mode), multiplier_(multiplier), rowsPer300_(rowsPer300), bytesPerRow_(bytesPerRow),
      planes_(qul::render::suppliedPlanes(mode)) {
  // Black alone and four inks diffuse with two positions per pixel; the modes
  // with two planes per colour or photo inks use the six-ink variants.
  if (mode == 10) {
    inkCount_ = 1;
    code_ = 4;
    sub_ = 2;
  } else if (mode == 11 || mode == 12) {
    inkCount_ = 4;
    code_ = 4;
    sub_ = 2;
  } else if (multiplier == 1) {
    inkCount_ = 6;
    code_ = 1;
    sub_ = 1;
  } else if (multiplier == 2) {
    inkCount_ = 6;
    code_ = 2;
    sub_ = 1;
  } else {
    inkCount_ = 6;
    code_ = 4;
    sub_ = 2;
  }
  inputPixels_ = bytesPerRow_ * 8 / sub_;
  // The halftoner keeps one error entry per output position (38 658 in all)
  // and at most 57 984 bytes of output planes.
  const int outPlanes = inkCount_ == 1 ? 1 : inkCount_ == 6 ? (code_ == 2 ? 9 : 6) : 4;
  if (inputPixels_ * sub_ + 2 > 38658 || outPlanes * bytesPerRow_ > 57984) return;
  in_.assign(static_cast<size_t>(inputPixels_) * (inkCount_ == 1 ? 1 : 4), 0);
  ctx_ = qnDiffuseStartDoc();
  if (ctx_ && qnDiffuseStartPage(ctx_, inkCount_, 0, code_, 1) != 1) {
    qnDiffuseEndDoc(ctx_);
    ctx_ = nullptr;
  }
}

DiffusionHalftoner::~DiffusionHalftoner() {
  if (ctx_) {
    qnDiffuseEndPage(ctx_);
    qnDiffuseEndDoc(ctx_);
  }
}

void DiffusionHalftoner::input(int r) {
  const int sy = std::min(image_.height - 1, r / rowsPer300_);
  const bool colourOnly = mode_ == 11 || mode_ == 13;
  for (int x = 0; x < inputPixels_; ++x) {
    const int sx = std::min(image_.width - 1, x * sub_ / multiplier_);
    const uint8_t* rgb = image_.pixel(sx, sy);
    const uint8_t c = static_cast<uint8_t>(255 - rgb[0]), m = static_cast<uint8_t>(255 - rgb[1]),
                  y = static_cast<uint8_t>(255 - rgb[2]);
    if (inkCount_ == 1) {
      in_[x] = static_cast<uint8_t>(255 - (rgb[0] * 30 + rgb[1] * 59 + rgb[2] * 11) / 100);
      continue;
    }
    uint8_t* p = &in_[static_cast<size_t>(x) * 4];
    p[0] = c;
    p[1] = m;
    p[2] = y;
    p[3] = colourOnly ? 0 : std::min({c, m, y});  // without black the colours carry it
  }
}

bool DiffusionHalftoner::row(int r, uint8_t* out) {
  std::memset(out, 0, static_cast<size_t>(planes_) * bytesPerRow_);
  if (!ctx_) return false;
  input(r);
  const int bytesIn = static_cast<int>(in_.size());
  const uint8_t* o = qnDiffuse(r, 0, bytesIn, in_.data(), 0, bytesPerRow_ * 8, ctx_);
  if (!o) return false;
  const size_t stride = static_cast<size_t>(bytesPerRow_);
  auto plane = [&](int p) { return out + static_cast<size_t>(p) * stride; };
  auto src = [&](int p) { return o + static_cast<size_t>(p) * stride; };
  auto orInto = [&](int dst, int from) {
    for (size_t b = 0; b < stride; ++b) plane(dst)[b] |= src(from)[b];
  };
  if (mode_ == 10 || mode_ == 11 || mode_ == 12 || mode_ == 20 || (mode_ == 15 && code_ != 2)) {
    for (int p = 0; p < planes_; ++p) std::memcpy(plane(p), src(p), stride);
  } else if (code_ == 2) {
    // Six inks at 600 dpi: half and full dots are the two planes of each
    // colour; without a photo cartridge the light inks print as half dots.
    for (int p = 0; p < 6; ++p) std::memcpy(plane(p), src(p), stride);
    orInto(0, 6);
    orInto(2, 7);
    if (mode_ == 14) std::memcpy(plane(6), src(8), stride);
    if (mode_ == 15) {  // not selected at 600 dpi, kept for completeness
      std::memset(out, 0, static_cast<size_t>(planes_) * stride);
      for (int g = 0; g < 3; ++g) orInto(g, 2 * g), orInto(g, 2 * g + 1);
      std::memcpy(plane(3), src(6), stride);
      std::memcpy(plane(4), src(7), stride);
      std::memcpy(plane(5), src(8), stride);
    }
  } else {
    // Six inks in one size (C, M, Y, light C, light M, K) for the two-plane
    // modes: the second plane of each colour stays empty.
    for (int g = 0; g < 3; ++g) std::memcpy(plane(2 * g), src(g), stride);
    orInto(0, 3);
    orInto(2, 4);
    if (mode_ == 14) std::memcpy(plane(6), src(5), stride);
  }
  return true;
}

}  // namespace qul::rcprint
