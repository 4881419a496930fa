// Tone fidelity: on a uniform patch every plane prints the dots its weight
// predicts, weight x amount x positions / 4080 (per pass), within 1 percent.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "render/diffuse.h"
#include "render/diffuse_tables.h"
#include "render/diffuse_variants.h"
#include "render/kcm.h"

using namespace qul::render;

namespace {

constexpr int kPatch = 1024;  // pixels and rows

struct Setting {
  const char* name;
  int inkCount, tableSet, resolutionCode, bandRows;
  // Per plane: the decoded channel (index into the pixel's amounts) and its
  // weight; the S2 half-dot planes count 2032/4080 of a dot.
  int channels;
};

struct PlaneModel {
  int channel;  // into the decoded amounts, see amountsOf()
  int weight;
  double dotShare;  // 1, or 2032 / 4080 for half dots
};

// Decoded amounts in the order C', M', Y', K, light C, light M.
std::vector<int> amountsOf(int inkCount, const uint8_t px[4], const uint8_t* const* curves) {
  if (inkCount == 1) return {0, 0, 0, px[0], 0, 0};
  const int k = px[3];
  if (inkCount != 6) {
    return {std::max(px[0] - k, 0), std::max(px[1] - k, 0), std::max(px[2] - k, 0), k, 0, 0};
  }
  return {std::max(curves[kDarkCyan][px[0]] - k, 0), std::max(curves[kDarkMagenta][px[1]] - k, 0),
          std::max(curves[kYellow][px[2]] - k, 0), k, curves[kLightCyan][px[0]],
          curves[kLightMagenta][px[1]]};
}

enum : int { kC = 0, kM = 1, kY = 2, kK = 3, kLc = 4, kLm = 5 };
constexpr double kHalf = 2032.0 / 4080.0;

std::vector<PlaneModel> planesOf(const std::string& v) {
  if (v == "M5") return {{kK, 1, 1}};
  if (v == "M4") return {{kK, 4, 1}};
  if (v == "F5a") return {{kC, 2, 1}, {kM, 2, 1}, {kY, 2, 1}, {kK, 2, 1}};
  if (v == "F5b") return {{kC, 2, 1}, {kM, 2, 1}, {kY, 2, 1}, {kK, 1, 1}};
  if (v == "F8") return {{kC, 2, 1}, {kM, 2, 1}, {kY, 2, 1}, {kK, 1, 1}};
  if (v == "F4") return {{kC, 8, 1}, {kM, 8, 1}, {kY, 8, 1}, {kK, 4, 1}};
  if (v == "S5") return {{kC, 2, 1}, {kM, 2, 1}, {kY, 2, 1}, {kLc, 1, 1}, {kLm, 1, 1}, {kK, 1, 1}};
  if (v == "S4") return {{kC, 8, 1}, {kM, 8, 1}, {kY, 8, 1}, {kLc, 4, 1}, {kLm, 4, 1}, {kK, 4, 1}};
  if (v == "S1") return {{kC, 16, 1}, {kM, 16, 1}, {kY, 16, 1}, {kLc, 16, 1}, {kLm, 16, 1}, {kK, 16, 1}};
  // S2: half and full planes of the dark inks, each weighed by its dot.
  return {{kC, 16, kHalf}, {kC, 16, 1}, {kM, 16, kHalf}, {kM, 16, 1}, {kY, 16, kHalf},
          {kY, 16, 1},     {kLc, 16, 1}, {kLm, 16, 1},    {kK, 16, 1}};
}

struct ToneCase {
  Setting setting;
  int amount;
};

std::string caseName(const ::testing::TestParamInfo<ToneCase>& info) {
  return std::string(info.param.setting.name) + "_" + std::to_string(info.param.amount);
}

class ToneFidelity : public ::testing::TestWithParam<ToneCase> {};

// One patch: every plane's dots (half dots weighed) against the prediction.
void checkPatch(const Setting& s, const uint8_t px[4], const std::string& what) {
  DiffusionContext* ctx = qnDiffuseStartDoc();
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(qnDiffuseStartPage(ctx, s.inkCount, s.tableSet, s.resolutionCode, s.bandRows), 1);
  Variant v{};
  ASSERT_TRUE(selectVariant(s.inkCount, s.resolutionCode, s.bandRows, s.tableSet, v));
  const VariantInfo& info = variantInfo(v);
  // Six inks: identity curves, so that every channel gets the amount under
  // test (dark = C - K, light = C) rather than what a tuned curve makes of it.
  static const auto identity = [] {
    std::array<uint8_t, 256> c{};
    for (int i = 0; i < 256; ++i) c[i] = static_cast<uint8_t>(i);
    return c;
  }();
  if (s.inkCount == 6) {
    for (const uint8_t*& curve : ctx->kcmCurves) curve = identity.data();
  }
  const std::vector<int> amounts = amountsOf(s.inkCount, px, ctx->kcmCurves);
  const std::vector<PlaneModel> planes = planesOf(s.name);

  std::vector<uint8_t> row;
  for (int p = 0; p < kPatch; ++p) row.insert(row.end(), px, px + info.bytesPerPixel);
  const int width = kPatch * info.subPositions;
  const int stride = width / 16 * 2 * s.bandRows;
  std::vector<long> dots(planes.size(), 0);
  for (int r = 0; r < kPatch; ++r) {
    const uint8_t* out = qnDiffuse(r, 0, static_cast<int>(row.size()), row.data(), 0, width, ctx);
    ASSERT_NE(out, nullptr);
    for (std::size_t k = 0; k < planes.size(); ++k) {
      const uint8_t* plane = out + k * stride;
      for (int b = 0; b < width / 8; ++b) dots[k] += __builtin_popcount(plane[b]);
    }
  }
  qnDiffuseEndDoc(ctx);

  const double positions = static_cast<double>(kPatch) * kPatch * info.subPositions;
  const double passes = info.doublePass ? 2 : 1;
  const auto predicted = [&](const PlaneModel& m) {
    return passes * m.weight * amounts[m.channel] * positions / kDotValue;
  };
  // Cyan and magenta decided together are judged on their sum.
  const bool joint = s.inkCount != 1 && s.inkCount != 6 && amounts[kC] < 48 && amounts[kM] < 48;
  std::vector<bool> done(planes.size(), false);
  if (joint) {
    const double want = predicted(planes[0]) + predicted(planes[1]);
    const double got = static_cast<double>(dots[0] + dots[1]);
    if (want == 0) {
      EXPECT_EQ(got, 0) << what << " cyan + magenta";
    } else {
      EXPECT_LT(std::fabs(got - want), 0.01 * want) << what << " cyan + magenta: " << got << " vs " << want;
    }
    done[0] = done[1] = true;
  }
  // The weighed dots of a channel, summed over its planes (S2: half + full).
  for (std::size_t k = 0; k < planes.size(); ++k) {
    if (done[k]) continue;
    double got = 0;
    double want = predicted(planes[k]);
    for (std::size_t j = k; j < planes.size(); ++j) {
      if (planes[j].channel != planes[k].channel) continue;
      got += dots[j] * planes[j].dotShare;
      done[j] = true;
    }
    if (want == 0) {
      EXPECT_EQ(got, 0) << what << " plane " << k;
    } else {
      EXPECT_LT(std::fabs(got - want), 0.01 * want)
          << what << " plane " << k << " (amount " << amounts[planes[k].channel] << "): " << got
          << " dots vs " << want << " predicted, " << 100 * (got - want) / want << "%";
    }
  }
}

TEST_P(ToneFidelity, DotCountsFollowTheWeights) {
  const ToneCase& c = GetParam();
  const auto a = static_cast<uint8_t>(c.amount);
  if (c.setting.inkCount == 1) {
    const uint8_t px[4] = {a, 0, 0, 0};
    checkPatch(c.setting, px, "black");
    return;
  }
  const uint8_t colour[4] = {a, a, a, 0};
  checkPatch(c.setting, colour, "colour patch");
  const uint8_t black[4] = {a, a, a, a};
  checkPatch(c.setting, black, "black patch");
}

std::vector<ToneCase> allCases() {
  const Setting settings[] = {
      {"M5", 1, 0, 5, 1, 1}, {"M4", 1, 0, 4, 1, 1}, {"F5a", 4, 0, 5, 1, 4}, {"F5b", 4, 2, 5, 1, 4},
      {"F8", 4, 0, 5, 16, 4}, {"F4", 4, 0, 4, 1, 4}, {"S5", 6, 0, 5, 1, 6},  {"S4", 6, 0, 4, 1, 6},
      {"S2", 6, 0, 2, 1, 6}, {"S1", 6, 0, 1, 1, 6},
  };
  std::vector<ToneCase> cases;
  for (const Setting& s : settings) {
    for (int a : {8, 32, 64, 128, 200, 255}) cases.push_back({s, a});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Variants, ToneFidelity, ::testing::ValuesIn(allCases()), caseName);

}  // namespace
