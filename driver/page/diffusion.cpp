#include "driver/page/diffusion.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "render/diffuse_tables.h"
#include "render/job_record.h"
#include "render/print_mode.h"

namespace qul::driver {

ModePlan planFor(int mode, int multiplier, int resolutionClass, int bytesPerRow) {
  ModePlan p;
  p.mode = mode;
  p.multiplier = multiplier;
  p.resolutionClass = resolutionClass;
  p.rowsPer300 = resolutionClass == 0 ? 1 : resolutionClass == 1 ? 2 : 4;
  p.bytesPerRow = bytesPerRow;
  const bool photo = mode == render::kModeColourPhoto || mode == render::kModeColourPhotoTwoPlanes;
  const bool black = mode == render::kModeColourBlack || mode == render::kModeColourBlackTwoPlanes;
  // At 300 and 600 dpi only the six-ink variants (one position per pixel)
  // exist; above that black alone and four inks use two positions per pixel,
  // the photo modes six inks.
  const char* variant = "F4";
  if (multiplier <= 2) {
    p.inkCount = 6;
    p.code = multiplier == 1 ? 1 : 2;
    p.sub = 1;
    variant = multiplier == 1 ? "S1" : "S2";
  } else {
    p.inkCount = mode == render::kModeBlack ? 1 : photo ? 6 : 4;
    p.code = 4;
    p.sub = 2;
    variant = mode == render::kModeBlack ? "M4" : photo ? "S4" : "F4";
  }
  ModeInks& inks = p.inks;
  inks.black = mode != render::kModeColour && mode != render::kModeColourTwoPlanes;
  inks.blackInk = photo ? kInkPhotoGrey : kInkBlack;
  if (mode == render::kModeBlack) {
    inks.feed = p.inkCount == 1 ? InkFeed::BlackOnly : InkFeed::SixInkBlack;
    inks.toneKey = std::string(variant) + (p.inkCount == 1 ? "" : "-black");
  } else if (photo) {
    inks.feed = InkFeed::SixInk;
    inks.toneKey = std::string(variant) + "-photo";
  } else if (p.inkCount == 6) {
    inks.feed = InkFeed::SixInkFolded;
    inks.toneKey = std::string(variant) + "-folded";
    // The 600 dpi variant's half dots print as whole dots in these modes.
    inks.darkGain = p.code == 2 ? 2.0 : 1.0;
    // At 300 dpi with colour and black the engine prints the black of bands
    // that hold colour as composite black.
    inks.blackMayMove = mode == render::kModeColourBlack && resolutionClass == 0;
  } else {
    inks.feed = InkFeed::FourInk;
    inks.toneKey = variant;
  }
  const bool twoPlanes = mode == render::kModeColourTwoPlanes || mode == render::kModeColourBlackTwoPlanes ||
                         mode == render::kModeColourPhotoTwoPlanes;
  (void)black;
  if (mode == render::kModeBlack) {
    p.planeInks = {kInkBlack};
  } else {
    for (int ink : {kInkCyan, kInkMagenta, kInkYellow}) {
      p.planeInks.push_back(ink);
      if (twoPlanes) p.planeInks.push_back(ink);
    }
    if (photo) p.planeInks.insert(p.planeInks.end(), {kInkLightCyan, kInkLightMagenta, kInkPhotoGrey});
    else if (black) p.planeInks.push_back(kInkBlack);
  }
  return p;
}

DiffusionHalftoner::DiffusionHalftoner(const ModePlan& plan) : plan_(plan) {
  // The halftoner keeps one error entry per output position (38 658 in all)
  // and at most 57 984 bytes of output planes.
  const int outPlanes = plan_.inkCount == 1 ? 1 : plan_.inkCount == 6 ? (plan_.code == 2 ? 9 : 6) : 4;
  if (plan_.inputPixels() * plan_.sub + 2 > 38658 || outPlanes * plan_.bytesPerRow > 57984) return;
  ctx_ = qnDiffuseStartDoc();
  if (ctx_ && qnDiffuseStartPage(ctx_, plan_.inkCount, 0, plan_.code, 1) != 1) {
    qnDiffuseEndDoc(ctx_);
    ctx_ = nullptr;
  }
  if (ctx_ && plan_.inkCount == 6) {
    for (int c = 0; c < 5; ++c) std::memcpy(plan_.inks.curves[c].data(), ctx_->kcmCurves[c], 256);
  }
  if (ctx_) noteNoiseCopies();
}

// The tone tables of the variants this tool drives, per channel in the
// order C, M, Y, K, light C, light M: at 300 dpi every channel uses table G;
// at 600 dpi the dark colours use the two-dot-size tones and the others
// table G; at 1200 dpi the colours use table F and the rest table E.
void DiffusionHalftoner::noteNoiseCopies() {
  using render::Table;
  if (plan_.inkCount == 1) return;
  const render::ToneRow* rows[6];
  for (int c = 0; c < 6; ++c) {
    const bool colour = c < 3;
    if (plan_.code == 1) rows[c] = &render::toneRow(Table::G);
    else if (plan_.code == 2) rows[c] = colour ? &render::twoSizeToneRow() : &render::toneRow(Table::G);
    else rows[c] = &render::toneRow(colour ? Table::F : Table::E);
  }
  for (int c = 0; c < 6; ++c)
    for (int a = 0; a < 256; ++a) plan_.inks.noiseCopy[c][a] = static_cast<uint16_t>((*rows[c])[a].noiseOffset);
}

DiffusionHalftoner::~DiffusionHalftoner() {
  if (ctx_) {
    qnDiffuseEndPage(ctx_);
    qnDiffuseEndDoc(ctx_);
  }
}

bool DiffusionHalftoner::row(int r, const uint8_t* input, uint8_t* out) {
  const int planes = this->planes();
  const size_t stride = static_cast<size_t>(plan_.bytesPerRow);
  std::memset(out, 0, planes * stride);
  if (!ctx_) return false;
  const int bytesIn = plan_.inputPixels() * plan_.bytesPerPixel();
  const uint8_t* o = qnDiffuse(r, 0, bytesIn, input, 0, plan_.bytesPerRow * 8, ctx_);
  if (!o) return false;
  auto plane = [&](int p) { return out + static_cast<size_t>(p) * stride; };
  auto orInto = [&](int dst, int from) {
    const uint8_t* f = o + static_cast<size_t>(from) * stride;
    uint8_t* d = plane(dst);
    for (size_t b = 0; b < stride; ++b) d[b] |= f[b];
  };
  const int mode = plan_.mode;
  if (plan_.inkCount != 6) {  // black alone or C, M, Y, K: the mode's own planes
    for (int p = 0; p < planes; ++p) orInto(p, p);
    return true;
  }
  // Six inks: C, M, Y, light C, light M, K; at 600 dpi the dark colours come
  // in half and full dots (planes 2g and 2g + 1) and the rest move up by 3.
  const bool sizes = plan_.code == 2;
  const int light[2] = {sizes ? 6 : 3, sizes ? 7 : 4};
  const int black = sizes ? 8 : 5;
  auto half = [&](int g) { return sizes ? 2 * g : g; };
  const bool twoPlanes = mode == render::kModeColourTwoPlanes || mode == render::kModeColourBlackTwoPlanes ||
                         mode == render::kModeColourPhotoTwoPlanes;
  const bool photoInks = mode == render::kModeColourPhoto || mode == render::kModeColourPhotoTwoPlanes;
  if (mode == render::kModeBlack) {
    orInto(0, black);
    return true;
  }
  for (int g = 0; g < 3; ++g) {
    const int first = twoPlanes ? 2 * g : g;
    orInto(first, half(g));
    if (sizes) orInto(twoPlanes ? first + 1 : first, 2 * g + 1);
    // Without the photo cartridge the light dots print with the dark ink; the
    // feed has chosen C and M so that dark and light dots together give the
    // wanted amount of the ink.
    if (g < 2 && !photoInks) orInto(first, light[g]);
  }
  const int colourPlanes = twoPlanes ? 6 : 3;
  if (photoInks) {
    orInto(colourPlanes, light[0]);
    orInto(colourPlanes + 1, light[1]);
  }
  if (mode == render::kModeColourBlack || mode == render::kModeColourBlackTwoPlanes || photoInks) orInto(planes - 1, black);
  return true;
}

void DiffusionHalftoner::save(State& state) const {
  if (!ctx_) return;
  const std::size_t used = static_cast<std::size_t>(plan_.inputPixels()) * plan_.sub + 2;
  std::copy(std::begin(ctx_->accumulators), std::end(ctx_->accumulators), state.accumulators.begin());
  state.errors.resize(used * 6);
  for (int c = 0; c < 6; ++c) std::copy(ctx_->errorRows[c], ctx_->errorRows[c] + used, state.errors.begin() + c * used);
}

void DiffusionHalftoner::restore(const State& state) {
  if (!ctx_ || state.errors.empty()) return;
  const std::size_t used = state.errors.size() / 6;
  std::copy(state.accumulators.begin(), state.accumulators.end(), std::begin(ctx_->accumulators));
  for (int c = 0; c < 6; ++c)
    std::copy(state.errors.begin() + c * used, state.errors.begin() + (c + 1) * used, ctx_->errorRows[c]);
}

DocumentFeeder::DocumentFeeder(const PageRows& rows, const ModePlan& plan, ColourPipeline& pipeline)
    : rows_(rows), plan_(plan), pipeline_(pipeline) {
  const int bpp = plan_.bytesPerPixel();
  pixels_.resize(static_cast<size_t>(rows_.width()) * bpp);
  input_.assign(static_cast<size_t>(plan_.inputPixels()) * bpp, 0);
  source_.resize(plan_.inputPixels());
  for (int x = 0; x < plan_.inputPixels(); ++x) {
    const int sx = x * plan_.sub / plan_.multiplier;
    source_[x] = sx < rows_.width() ? sx : -1;  // beyond the document: paper
  }
}

const uint8_t* DocumentFeeder::row(int r) {
  const int sy = r / plan_.rowsPer300;
  if (sy >= rows_.height()) {
    std::fill(input_.begin(), input_.end(), 0);
    converted_ = -1;
    return input_.data();
  }
  if (sy == converted_) return input_.data();
  const bool other = otherRows_ != nullptr && static_cast<std::size_t>(sy) < otherRows_->size() && (*otherRows_)[sy];
  (other ? *other_ : pipeline_).convertPixels(rows_.rgb(sy), rows_.rgb16(sy), rows_.width(), pixels_.data());
  const int bpp = plan_.bytesPerPixel();
  if (bpp == 4) {
    for (size_t x = 0; x < source_.size(); ++x) {
      uint32_t v = 0;
      if (source_[x] >= 0) std::memcpy(&v, &pixels_[static_cast<size_t>(source_[x]) * 4], 4);
      std::memcpy(&input_[x * 4], &v, 4);
    }
  } else {
    for (size_t x = 0; x < source_.size(); ++x) input_[x] = source_[x] < 0 ? 0 : pixels_[source_[x]];
  }
  converted_ = sy;
  return input_.data();
}

}  // namespace qul::driver
