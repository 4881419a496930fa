/*
 * Models how inks on paper reflect light. The fixed sRGB colours of the solid ink layers are
 * decoded to linear reflectance once, in a lazily built static table, together with their copies
 * in the spot-mix space. mixReflectance multiplies one factor per ink in that space and maps the
 * product back to reflectance. coverageFromReflectance inverts a single ink's factor on the
 * channel that ink darkens most.
 */
#include "driver/colour/ink_model.h"

#include <algorithm>
#include <cmath>

namespace qul::driver {

namespace {

// sRGB colours of solid layers on plain paper.
constexpr std::array<int, 3> kSolids[kPrintInks] = {
    {0, 170, 235},    // cyan
    {236, 0, 140},    // magenta
    {255, 240, 0},    // yellow
    {20, 20, 22},     // black
    {140, 215, 245},  // light cyan
    {245, 165, 215},  // light magenta
    {96, 96, 96},     // photo grey
};

// Indexed by ink like kSolids; printInkName answers "?" for indices outside them and handles the
// composite black separately.
constexpr const char* kNames[kPrintInks] = {"cyan",      "magenta",      "yellow", "black",
                                            "lightcyan", "lightmagenta", "grey"};

struct Tables {
  std::array<Rgb, kPrintInks + 1> solids{};       // the inks and the composite black
  std::array<Rgb, kPrintInks + 1> solidsMixed{};  // the same in the spot-mix space
  std::array<double, 256> decode{};
  Tables() {
    for (int i = 0; i < 256; ++i) decode[i] = srgbToLinear(i / 255.0);
    for (int k = 0; k < kPrintInks; ++k)
      for (int c = 0; c < 3; ++c) {
        solids[k][c] = decode[kSolids[k][c]];
        solidsMixed[k][c] = toSpotMix(solids[k][c]);
      }
    for (int c = 0; c < 3; ++c) {
      // The composite black is the per-channel product of the three colours' reflectances, so
      // three channels of 0.5 would give 0.125.
      solids[kInkCompositeBlack][c] = solids[kInkCyan][c] * solids[kInkMagenta][c] * solids[kInkYellow][c];
      solidsMixed[kInkCompositeBlack][c] = toSpotMix(solids[kInkCompositeBlack][c]);
    }
  }
};

// A function-local static, built on first use and initialised once even with several threads.
const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

const Rgb& solidReflectance(int ink) { return tables().solids[ink]; }
std::array<int, 3> solidSrgb(int ink) {
  if (ink != kInkCompositeBlack) return kSolids[ink];
  const Rgb& r = solidReflectance(ink);
  return {encodeSrgb8(r[0]), encodeSrgb8(r[1]), encodeSrgb8(r[2])};
}
const char* printInkName(int ink) {
  if (ink == kInkCompositeBlack) return "compositeblack";
  return ink >= 0 && ink < kPrintInks ? kNames[ink] : "?";
}

// Below resolution class 2 every drop counts 1; from class 2 on, colour drops count 2 and any
// other ink 4.
int dropFootprint(int resolutionClass, int ink) {
  if (resolutionClass < 2) return 1;
  return ink == kInkCyan || ink == kInkMagenta || ink == kInkYellow ? 2 : 4;
}

double srgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
double linearToSrgb(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; }

double decodeSrgb8(uint8_t v) { return tables().decode[v]; }

uint8_t encodeSrgb8(double linear) {
  const double e = linearToSrgb(std::clamp(linear, 0.0, 1.0));
  return static_cast<uint8_t>(std::lround(e * 255.0));
}

double toSpotMix(double reflectance) { return std::pow(std::max(reflectance, 0.0), 1.0 / kPaperSpread); }
double fromSpotMix(double mixed) { return std::pow(std::max(mixed, 0.0), kPaperSpread); }

// Independent inks: the spots with each combination of inks, weighted by how
// often the combination falls, add up (in the spot-mix space) to a product of
// one factor per ink.
Rgb mixReflectance(const double* coverage, const int* inks, int count) {
  Rgb r{1.0, 1.0, 1.0};
  for (int i = 0; i < count; ++i) {
    const Rgb& t = tables().solidsMixed[inks[i]];
    const double a = std::clamp(coverage[i], 0.0, 1.0);
    // Zero coverage leaves the factor at 1, and full coverage gives the solid's own value t.
    for (int c = 0; c < 3; ++c) r[c] *= 1.0 - a * (1.0 - t[c]);
  }
  for (double& v : r) v = fromSpotMix(v);
  return r;
}

int strongestChannel(int ink) {
  const Rgb& t = solidReflectance(ink);
  // The channel the ink reflects least; for cyan, {0, 170, 235}, that is red (0).
  return static_cast<int>(std::min_element(t.begin(), t.end()) - t.begin());
}

double coverageFromReflectance(int ink, double reflectance) {
  const double t = toSpotMix(solidReflectance(ink)[strongestChannel(ink)]);
  // Reflectance equal to the solid's gives coverage 1, and paper white (1) gives 0.
  return (1.0 - toSpotMix(reflectance)) / (1.0 - t);
}

}  // namespace qul::driver
