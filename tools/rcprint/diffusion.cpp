#include "tools/rcprint/diffusion.h"

#include <algorithm>
#include <cstring>

#include "render/job_record.h"

namespace qul::rcprint {

DiffusionHalftoner::DiffusionHalftoner(const Image& image, int mode, int multiplier, int rowsPer300,
                                       int bytesPerRow)
    : image_(image), mode_(mode), multiplier_(multiplier), rowsPer300_(rowsPer300), bytesPerRow_(bytesPerRow),
      planes_(qul::render::suppliedPlanes(mode)) {
  // At 300 and 600 dpi the six-ink variants (one position per pixel) give the
  // full density at the device's own resolution; above that black alone and
  // four inks use two positions per pixel, the photo modes six inks.
  const bool photo = mode == 13 || mode == 14 || mode == 15 || mode == 20;
  if (multiplier <= 2) {
    inkCount_ = 6;
    code_ = multiplier == 1 ? 1 : 2;
    sub_ = 1;
  } else {
    inkCount_ = mode == 10 ? 1 : photo ? 6 : 4;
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
    const uint8_t k = std::min({c, m, y});
    if (mode_ == 10) {  // black alone: the darkness goes to K only
      const uint8_t grey = static_cast<uint8_t>(255 - (rgb[0] * 30 + rgb[1] * 59 + rgb[2] * 11) / 100);
      p[0] = p[1] = p[2] = p[3] = grey;
      continue;
    }
    p[3] = colourOnly ? 0 : k;  // without black the colours carry it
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
  auto orInto = [&](int dst, int from) {
    const uint8_t* f = o + static_cast<size_t>(from) * stride;
    for (size_t b = 0; b < stride; ++b) plane(dst)[b] |= f[b];
  };
  if (inkCount_ != 6) {  // black alone or C, M, Y, K: the mode's own planes
    for (int p = 0; p < planes_; ++p) orInto(p, p);
    return true;
  }
  // Six inks: C, M, Y, light C, light M, K; at 600 dpi the dark colours come
  // in half and full dots (planes 2g and 2g + 1) and the rest move up by 3.
  const bool sizes = code_ == 2;
  const int light[2] = {sizes ? 6 : 3, sizes ? 7 : 4};
  const int black = sizes ? 8 : 5;
  auto half = [&](int g) { return sizes ? 2 * g : g; };
  const bool twoPlanes = mode_ == 13 || mode_ == 14 || mode_ == 20;
  const bool photoInks = mode_ == 15 || mode_ == 20;
  if (mode_ == 10) {
    orInto(0, black);
    return true;
  }
  for (int g = 0; g < 3; ++g) {
    const int first = twoPlanes ? 2 * g : g;
    orInto(first, half(g));
    if (sizes) orInto(twoPlanes ? first + 1 : first, 2 * g + 1);
    if (g < 2 && !photoInks) orInto(first, light[g]);  // no photo cartridge: light inks print dark
  }
  const int colourPlanes = twoPlanes ? 6 : 3;
  if (photoInks) {
    orInto(colourPlanes, light[0]);
    orInto(colourPlanes + 1, light[1]);
  }
  if (mode_ == 12 || mode_ == 14 || photoInks) orInto(planes_ - 1, black);
  return true;
}

}  // namespace qul::rcprint
