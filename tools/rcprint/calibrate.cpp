#include "tools/rcprint/calibrate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "driver/colour/ink_model.h"
#include "driver/page/diffusion.h"

namespace qul::rcprint {

namespace {

using namespace driver;

constexpr int kSteps = 65;          // amounts 0, 4, ..., 252, 255
constexpr int kPatchPixels = 32;    // input pixels per step
constexpr int kRows = 64;           // device rows printed
constexpr int kSettleRows = 16;     // rows left out while the error settles
constexpr int kCellPixels = 2;      // 300 dpi pixels across one preview pixel (1/150 inch)
constexpr int kEdge = 6;            // input pixels left out at each side of a patch

int stepAmount(int s) { return std::min(255, 4 * s); }

struct Family {
  const char* key;
  int mode;
  int multiplier;
  int resolutionClass;
};

constexpr Family kFamilies[] = {
    {"S1-folded", 12, 1, 0}, {"S2-folded", 12, 2, 1}, {"S1-black", 10, 1, 0},
    {"S2-black", 10, 2, 1},  {"S1-photo", 15, 1, 0},  {"S2-photo", 20, 2, 1},
    {"F4", 12, 4, 2},        {"M4", 10, 4, 2},        {"S4-photo", 15, 4, 2},
};

// One ramp: which channel of the feed rises, and which inks are measured
// against which amount.
struct Ramp {
  int channel;  // 0 C, 1 M, 2 Y, 3 K of feedAmounts
  std::vector<int> inks;
  int level = 0;  // folded feeds: index of the black printed beside
};

std::vector<Ramp> rampsFor(const ModePlan& plan) {
  switch (plan.inks.feed) {
    case InkFeed::BlackOnly:
    case InkFeed::SixInkBlack:
      return {{3, {kInkBlack}}};
    case InkFeed::SixInk:
      return {{0, {kInkCyan, kInkLightCyan}},
              {1, {kInkMagenta, kInkLightMagenta}},
              {2, {kInkYellow}},
              {3, {plan.inks.blackInk}}};
    case InkFeed::SixInkFolded: {
      // At 300 dpi the engine prints black in bands with colour as composite
      // black, on the spots of the black dots: measured from the same dots.
      std::vector<Ramp> r = {{2, {kInkYellow}}, {3, {kInkBlack}}};
      if (plan.resolutionClass == 0) r[1].inks.push_back(kInkCompositeBlack);
      for (int l = 0; l < static_cast<int>(kFoldedBlackLevels.size()); ++l) {
        r.push_back({0, {kInkCyan}, l});
        r.push_back({1, {kInkMagenta}, l});
      }
      return r;
    }
    default:
      return {{0, {kInkCyan}}, {1, {kInkMagenta}}, {2, {kInkYellow}}, {3, {kInkBlack}}};
  }
}

// The amount of an ink that a step of the ramp asks the variant for.
int inkAmount(const ModePlan& plan, int ink, int byte) {
  if (plan.inks.feed != InkFeed::SixInk) return byte;
  const auto& cv = plan.inks.curves;
  switch (ink) {
    case kInkCyan: return cv[0][byte];
    case kInkLightCyan: return cv[1][byte];
    case kInkMagenta: return cv[2][byte];
    case kInkLightMagenta: return cv[3][byte];
    case kInkYellow: return cv[4][byte];
    default: return byte;
  }
}

// Responses from (amount, coverage) pairs: averaged per amount, straight lines
// between, flat beyond the last amount seen.
ToneResponse fit(std::map<int, std::pair<double, int>>& seen) {
  std::vector<std::pair<int, double>> pts;
  for (const auto& [a, s] : seen) pts.push_back({a, s.first / s.second});
  ToneResponse r{};
  for (int a = 0; a < 256; ++a) {
    auto hi = std::lower_bound(pts.begin(), pts.end(), a, [](const auto& p, int v) { return p.first < v; });
    double v;
    if (hi == pts.end()) v = pts.back().second;
    else if (hi->first == a || hi == pts.begin()) v = hi->second;
    else {
      const auto lo = hi - 1;
      v = lo->second + (hi->second - lo->second) * (a - lo->first) / (hi->first - lo->first);
    }
    r[a] = static_cast<float>(std::max(0.0, v));
  }
  r[0] = 0;
  return r;
}

bool measureFamily(const Family& f, ToneCurves& out, std::string& error) {
  const int inputPixels = kSteps * kPatchPixels;
  ModePlan probe = planFor(f.mode, f.multiplier, f.resolutionClass, 8);
  const int bytesPerRow = (inputPixels * probe.sub + 7) / 8;
  const ModePlan plan0 = planFor(f.mode, f.multiplier, f.resolutionClass, bytesPerRow);
  for (const Ramp& ramp : rampsFor(plan0)) {
    DiffusionHalftoner ht(plan0);
    if (!ht.ready()) {
      error = std::string("the halftoner refused the ramps of ") + f.key;
      return false;
    }
    const ModePlan& plan = ht.plan();
    ColourPipeline feed;
    feed.prepareFeed(plan.inks);
    const int bpp = plan.bytesPerPixel();
    std::vector<uint8_t> input(static_cast<size_t>(plan.inputPixels()) * bpp, 0);
    for (int x = 0; x < plan.inputPixels(); ++x) {
      const int s = std::min(kSteps - 1, x / kPatchPixels);
      int a[4] = {0, 0, 0, kFoldedBlackLevels[ramp.level]};
      a[ramp.channel] = stepAmount(s);
      feed.feedAmounts(a[0], a[1], a[2], a[3], &input[static_cast<size_t>(x) * bpp]);
    }
    const int planes = ht.planes();
    const int positions = plan.bytesPerRow * 8;
    std::vector<uint8_t> rows(static_cast<size_t>(planes) * plan.bytesPerRow);
    // The paper mixes the spots of a small area (the preview's pixel of
    // about 1/150 inch: cellWide positions by cellHigh rows) by the spread of
    // light; the eye then mixes such areas in linear light. Per measured ink
    // and step: the linear sum of the cells' reflectance in the channel
    // where the ink absorbs most.
    const int cellWide = kCellPixels * plan.multiplier;
    const int cellHigh = kCellPixels * plan.rowsPer300;
    const int cells = positions / cellWide;
    std::map<int, std::vector<double>> sums, cellMix;
    std::vector<int> counted(kSteps, 0);
    std::vector<int> drops(positions);
    for (int ink : ramp.inks) {
      sums[ink].assign(kSteps, 0.0);
      cellMix[ink].assign(cells, 0.0);
    }
    for (int r = 0; r < kRows; ++r) {
      if (!ht.row(r, input.data(), rows.data())) {
        error = std::string("the halftoner refused a ramp row of ") + f.key;
        return false;
      }
      if (r < kSettleRows) continue;
      for (int ink : ramp.inks) {
        std::fill(drops.begin(), drops.end(), 0);
        const int fp = dropFootprint(plan.resolutionClass, ink);
        for (int p = 0; p < planes; ++p) {
          if (plan.planeInks[p] != (ink == kInkCompositeBlack ? kInkBlack : ink)) continue;
          const uint8_t* row = &rows[static_cast<size_t>(p) * plan.bytesPerRow];
          for (int x = 0; x < positions; ++x) {
            if (((row[x >> 3] >> (7 - (x & 7))) & 1) == 0) continue;
            const int first = std::max(0, x - fp / 2);
            for (int q = first; q < std::min(positions, first + fp); ++q) ++drops[q];
          }
        }
        const double t = solidReflectance(ink)[strongestChannel(ink)];
        const double layers[3] = {1.0, toSpotMix(t), toSpotMix(t * t)};
        std::vector<double>& mix = cellMix[ink];
        for (int x = 0; x < cells * cellWide; ++x) mix[x / cellWide] += layers[std::min(drops[x], kMaxDropsPerSpot)];
        if ((r - kSettleRows + 1) % cellHigh != 0) continue;
        // A row of cells is complete: each cell whose middle lies inside a
        // step counts for that step.
        for (int c = 0; c < cells; ++c) {
          const int px = (c * cellWide + cellWide / 2) / plan.sub;
          const int st = px / kPatchPixels, within = px % kPatchPixels;
          if (st < kSteps && within >= kEdge && within < kPatchPixels - kEdge) {
            sums[ink][st] += fromSpotMix(mix[c] / (cellWide * cellHigh));
            if (ink == ramp.inks.front()) ++counted[st];
          }
          mix[c] = 0.0;
        }
      }
    }
    for (int ink : ramp.inks) {
      std::map<int, std::pair<double, int>> seen;
      for (int s = 0; s < kSteps; ++s) {
        if (counted[s] == 0) continue;
        const int amount = inkAmount(plan, ink, stepAmount(s));
        auto& e = seen[amount];
        e.first += coverageFromReflectance(ink, sums[ink][s] / counted[s]);
        e.second += 1;
      }
      out.set(foldedToneKey(f.key, ramp.level), ink, fit(seen));
    }
  }
  return true;
}

}  // namespace

bool measureToneCurves(ToneCurves& out, std::string& error, bool progress) {
  for (const Family& f : kFamilies) {
    if (progress) std::fprintf(stderr, "rcprint: calibrating %s\n", f.key);
    if (!measureFamily(f, out, error)) return false;
  }
  return true;
}

}  // namespace qul::rcprint
