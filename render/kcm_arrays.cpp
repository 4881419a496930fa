// The engine's resources: the ink-split curves of six-ink printing.
//
// Each curve is given by points and filled in with straight lines between
// them. Dark curves stay 0 through the highlights and then rise to 255; light
// curves rise, peak in the midtones and fall back to 0; yellow rises smoothly
// to 255. Set 0 is the standard set; set 1 brings the dark inks in earlier,
// set 2 later; set 4 pairs weak light inks with early dark inks; sets 3 and 5
// repeat sets 2 and 0.
#include <array>
#include <cstddef>
#include <cstdint>

#include "render/kcm.h"

namespace qul::render {

namespace {

// A curve point: x is the input level 0 to 255, and y is the output level at that input.
struct Point {
  int x;
  int y;
};

template <std::size_t N>
constexpr std::array<uint8_t, 256> curve(const Point (&points)[N]) {
  std::array<uint8_t, 256> c{};
  // Throwing inside constexpr makes a bad point list fail to compile when the curve initializes a
  // constexpr set. The first x must be 0, the last must be 255, and x must strictly rise.
  if (points[0].x != 0 || points[N - 1].x != 255) throw "a curve spans 0...255";
  for (std::size_t s = 0; s + 1 < N; ++s) {
    const Point a = points[s];
    const Point b = points[s + 1];
    if (b.x <= a.x) throw "points must rise";
    // Each segment writes both of its ends. A shared point gets the same value from both sides,
    // since at x equal to b.x the step is exactly b.y minus a.y.
    for (int x = a.x; x <= b.x; ++x) {
      const int num = (b.y - a.y) * (x - a.x);
      const int den = b.x - a.x;
      // Rounded to nearest, halves away from zero.
      const int step = num >= 0 ? (2 * num + den) / (2 * den) : -((-2 * num + den) / (2 * den));
      c[x] = static_cast<uint8_t>(a.y + step);
    }
  }
  return c;
}

// Points every 16 entries (0, 16, ..., 240) and at 255.
template <std::size_t N>
constexpr std::array<uint8_t, 256> every16(const int (&y)[N]) {
  // Seventeen values: sixteen at multiples of 16 and the last at 255, so the final segment spans
  // only 15 entries.
  static_assert(N == 17);
  Point p[17]{};
  for (int i = 0; i < 16; ++i) p[i] = {16 * i, y[i]};
  p[16] = {255, y[16]};
  return curve(p);
}

constexpr std::array<uint8_t, 256> yellow() {
  std::array<uint8_t, 256> c{};
  // The bulge x(255-x)/1020 is 0 at both ends and at most 15 near the middle, so values stay
  // within 0 to 255. For example, x 128 gives 128 + 16256/1020 = 143.
  for (int x = 0; x < 256; ++x) c[x] = static_cast<uint8_t>(x + x * (255 - x) / 1020);
  return c;
}

constexpr int kDark0[] = {0, 0, 0, 0, 0, 0, 0, 6, 19, 38, 58, 79, 101, 127, 159, 203, 255};
constexpr int kDarkMagenta0[] = {0, 0, 0, 0, 0, 0, 0, 5, 17, 35, 55, 77, 100, 126, 158, 202, 255};
// The extra point at 113 puts the light cyan peak of 191 off the 16-step grid.
constexpr Point kLight0[] = {{0, 0},     {16, 18},   {32, 37},   {48, 61},   {64, 91},
                             {80, 124},  {96, 163},  {112, 190}, {113, 191}, {128, 181},
                             {144, 145}, {160, 105}, {176, 71},  {192, 40},  {208, 9},
                             {224, 0},   {255, 0}};
constexpr Point kLightMagenta0[] = {{0, 0},     {16, 17},   {32, 36},   {48, 59},   {64, 88},
                                    {80, 121},  {96, 160},  {112, 186}, {114, 188}, {128, 180},
                                    {144, 146}, {160, 107}, {176, 73},  {192, 42},  {208, 11},
                                    {224, 0},   {255, 0}};

constexpr int kDark1[] = {0, 0, 0, 0, 0, 0, 4, 14, 30, 50, 72, 95, 119, 144, 173, 210, 255};
constexpr Point kLight1[] = {{0, 0},     {16, 20},   {32, 41},  {48, 68},  {64, 100},
                             {80, 136},  {96, 170},  {104, 176}, {112, 170}, {128, 140},
                             {144, 104}, {160, 70},  {176, 40}, {192, 14}, {208, 0},
                             {255, 0}};

constexpr int kDark2[] = {0, 0, 0, 0, 0, 0, 0, 0, 8, 24, 44, 66, 90, 117, 150, 198, 255};
constexpr Point kLight2[] = {{0, 0},     {16, 17},   {32, 35},   {48, 57},  {64, 84},
                             {80, 115},  {96, 150},  {112, 178}, {128, 196}, {132, 198},
                             {144, 180}, {160, 140}, {176, 100}, {192, 60}, {208, 24},
                             {224, 0},   {255, 0}};

constexpr int kDark4[] = {0, 0, 0, 6, 18, 32, 48, 64, 82, 100, 119, 138, 158, 179, 201, 225, 255};
constexpr Point kLight4[] = {{0, 0},    {32, 10},   {64, 22},  {96, 36},  {112, 42}, {120, 45},
                             {128, 44}, {160, 30},  {192, 14}, {224, 0},  {255, 0}};

struct Set {
  std::array<uint8_t, 256> darkCyan, lightCyan, darkMagenta, lightMagenta, yellow;
};

// Only set 0 has its own magenta curves; sets 1, 2 and 4 reuse their cyan tables for magenta.
constexpr Set kSet0 = {every16(kDark0), curve(kLight0), every16(kDarkMagenta0),
                       curve(kLightMagenta0), yellow()};
constexpr Set kSet1 = {every16(kDark1), curve(kLight1), every16(kDark1), curve(kLight1), yellow()};
constexpr Set kSet2 = {every16(kDark2), curve(kLight2), every16(kDark2), curve(kLight2), yellow()};
constexpr Set kSet4 = {every16(kDark4), curve(kLight4), every16(kDark4), curve(kLight4), yellow()};

constexpr std::array<uint8_t, kKcmResourceSize> buildKcmArrays() {
  std::array<uint8_t, kKcmResourceSize> out{};
  // Layout is by set, then curve. Entry i of curve c in set s sits at s*1280 + c*256 + i; for
  // example, entry 10 of set 2 light cyan is at 2826.
  const Set* sets[kKcmSetCount] = {&kSet0, &kSet1, &kSet2, &kSet2, &kSet4, &kSet0};
  for (int s = 0; s < kKcmSetCount; ++s) {
    const std::array<uint8_t, 256>* curves[kKcmCurvesPerSet] = {
        &sets[s]->darkCyan, &sets[s]->lightCyan, &sets[s]->darkMagenta,
        &sets[s]->lightMagenta, &sets[s]->yellow};
    for (int c = 0; c < kKcmCurvesPerSet; ++c) {
      for (int i = 0; i < kKcmCurveSize; ++i) {
        out[s * kKcmSetSize + c * kKcmCurveSize + i] = (*curves[c])[i];
      }
    }
  }
  return out;
}

// The table is built entirely at compile time into static storage, so the pointer in kResources
// stays valid for the life of the module.
constexpr auto kKcmArrays = buildKcmArrays();

const ResourceEntry kResources[] = {
    {kKcmResourceType, kKcmResourceName, kKcmArrays.data(), kKcmResourceSize},
};

}  // namespace

// Passing the address of this function locates the module that contains this code.
ModuleBase kcmOwnModule() { return moduleBaseOf(reinterpret_cast<const void*>(&kcmOwnModule)); }

}  // namespace qul::render

QUL_RESOURCE_DIRECTORY(qul::render::kResources);
