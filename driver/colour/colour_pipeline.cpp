#include "driver/colour/colour_pipeline.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qul::driver {

namespace {

constexpr int kGridPoints = 17;     // printer profile: nodes per CIELAB axis
constexpr double kFloor = 1e-4;     // darkest reflectance aimed at
constexpr double kReach = 0.012;    // distance (cube-root scale) at which a colour counts as reached
constexpr double kGcrTolerance = 0.008;  // colour error more black may add (cube-root scale)
constexpr int kShareSteps = 16;     // shares of the most black tried
constexpr double kBlackFadeSpan = 25;   // lightness over which greys hand over from a light black
constexpr double kBlackFadeLeast = 0.25; // share of black they keep below its floor
constexpr double kRichBlackFloor = 15;  // lightness black alone must reach for a rich black
constexpr int kRichBlackLeast = 12; // least share (of kShareSteps) of black in a grey beyond black's reach
constexpr int kGamutSteps = 8;      // halvings while bringing a colour into reach
constexpr double kHueSlack = 8 * M_PI / 180;  // hue the nearest printable colour may give up
constexpr double kHueChroma = 4;              // chroma below which hue is not held
constexpr double kGreyChroma = 8;             // chroma up to which a colour counts as a near-grey
constexpr double kGreySlack = 0.06;           // extra error black may add to a grey (cube-root scale)
constexpr double kGreyCast = 2.5;             // chroma a near-grey may gain on its way into reach
constexpr double kPhotoGreyMost = 0.8;        // most of the photo grey's byte range a grey takes
constexpr double kPhotoGreyRise = 0.1;        // most the photo grey may grow from one grey node to the next lighter
constexpr double kGreyCastSlack = 2.0;        // chroma more black may add to a near-grey
constexpr double kAnchorL = 50;     // lightness of the grey out-of-reach colours move toward
constexpr double kPureGrey = 0.5;   // chroma below which a colour is a grey of the document
constexpr double kBelowBlackAlone = 1.0;  // how much darker than black alone a grey may ask and still get it

// How grey a colour of that chroma counts: 1 for a grey, falling to 0 at kGreyChroma.
double greyness(double chroma) { return std::clamp(1.0 - chroma / kGreyChroma, 0.0, 1.0); }

// The measured black level at or below a black amount (the last but one at
// most) and the share of the way to the next.
std::size_t foldedLevelOf(double kAmount, double& toNext) {
  std::size_t l = 0;
  while (l + 2 < kFoldedBlackLevels.size() && kAmount > kFoldedBlackLevels[l + 1]) ++l;
  toNext = std::clamp((kAmount - kFoldedBlackLevels[l]) / (kFoldedBlackLevels[l + 1] - kFoldedBlackLevels[l]), 0.0, 1.0);
  return l;
}

double sampleResponse(const ToneResponse& r, double amount) {
  const double a = std::clamp(amount, 0.0, 255.0);
  const int i = std::min(254, static_cast<int>(a));
  const double f = a - i;
  return r[i] + (r[i + 1] - r[i]) * f;
}

// Cube root of a positive number: a first guess from the exponent bits and
// three Newton steps (relative error below 1e-12); the separation takes
// millions of them while the printer profile is built.
double fastCbrt(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  bits = bits / 3 + 0x2A9F7893782DA1CEULL;
  double y;
  std::memcpy(&y, &bits, sizeof y);
  for (int i = 0; i < 3; ++i) y = y - (y * y * y - v) / (3 * y * y);
  return y;
}

// Solves a 3 x 3 system by Cramer's rule; false when singular.
bool solve3(const double j[3][3], const double r[3], double x[3]) {
  const double det = j[0][0] * (j[1][1] * j[2][2] - j[1][2] * j[2][1]) -
                     j[0][1] * (j[1][0] * j[2][2] - j[1][2] * j[2][0]) +
                     j[0][2] * (j[1][0] * j[2][1] - j[1][1] * j[2][0]);
  if (std::fabs(det) < 1e-12) return false;
  for (int c = 0; c < 3; ++c) {
    double m[3][3];
    std::memcpy(m, j, sizeof m);
    for (int row = 0; row < 3; ++row) m[row][c] = r[row];
    x[c] = (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
            m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0])) /
           det;
  }
  return true;
}

struct LcmsProfile {
  cmsHPROFILE h = nullptr;
  explicit LcmsProfile(cmsHPROFILE p) : h(p) {}
  ~LcmsProfile() {
    if (h) cmsCloseProfile(h);
  }
};

}  // namespace

std::string foldedToneKey(const std::string& toneKey, int level) {
  return level == 0 ? toneKey : toneKey + "@k" + std::to_string(kFoldedBlackLevels[level]);
}

// CIELAB (D50) to linear sRGB, without clipping: colours outside sRGB come
// out with channels below 0 or above 1 (and are then out of the inks' reach).
Rgb labToLinear(const cmsCIELab& lab) {
  const double fy = (lab.L + 16.0) / 116.0, fx = fy + lab.a / 500.0, fz = fy - lab.b / 200.0;
  auto inv = [](double f) { return f > 6.0 / 29 ? f * f * f : 3.0 * (6.0 / 29) * (6.0 / 29) * (f - 4.0 / 29); };
  const double x = 0.9642 * inv(fx), y = inv(fy), z = 0.8249 * inv(fz);
  return {3.1338561 * x - 1.6168667 * y - 0.4906146 * z, -0.9787684 * x + 1.9161415 * y + 0.0334540 * z,
          0.0719453 * x - 0.2289914 * y + 1.4052427 * z};
}

// Linear sRGB to CIELAB (D50), the inverse of labToLinear.
cmsCIELab linearToLab(const Rgb& c) {
  const double x = (0.4360747 * c[0] + 0.3850649 * c[1] + 0.1430804 * c[2]) / 0.9642;
  const double y = 0.2225045 * c[0] + 0.7168786 * c[1] + 0.0606169 * c[2];
  const double z = (0.0139322 * c[0] + 0.0971045 * c[1] + 0.7141733 * c[2]) / 0.8249;
  auto f = [](double v) { return v > 216.0 / 24389 ? std::cbrt(v) : v * (24389.0 / 27 / 116) + 16.0 / 116; };
  const double fx = f(x), fy = f(y), fz = f(z);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

// The inversion of the forward model, used while the printer profile is built.
class Separator {
 public:
  explicit Separator(const ColourPipeline& p, const ModeInks& mode)
      : p_(p), mode_(mode), channels_(p.deviceChannels()) {
    if (channels_ == 4) {
      const double d[4] = {0, 0, 0, p_.blackMost()};
      blackFloorL_ = linearToLab(p_.predict(d)).L;
    }
    if (mode_.feed == InkFeed::SixInk) limitPhotoGreyRise();
  }

  // Device values for a target colour.
  void separate(const cmsCIELab& target, double* device) const {
    if (channels_ == 1) return separateBlack(cubeRoot(labToLinear(target)), device);
    // Colours the inks cannot reach are brought in along a line of constant
    // hue toward a middle grey: their hue stays, chroma (and, for very light
    // or dark colours, lightness) gives way. Clipping each channel instead
    // turns out-of-reach blues purple-grey and magentas red.
    Rgb t = cubeRoot(labToLinear(target));
    if (!reachable(t)) {
      // Toward greys of a few lightnesses; the nearest result (CIEDE2000)
      // wins and is then moved to the nearest colour the inks print.
      double bestDe = 1e9;
      cmsCIELab nearest{};
      for (double anchorL : {target.L, (target.L + kAnchorL) / 2, kAnchorL}) {
        double lo = 0, hi = 1;
        for (int it = 0; it < kGamutSteps; ++it) {
          const double mid = (lo + hi) / 2;
          (reachable(cubeRoot(labToLinear(toward(target, anchorL, mid)))) ? lo : hi) = mid;
        }
        const cmsCIELab mapped = toward(target, anchorL, lo);
        const double de = cmsCIE2000DeltaE(&target, &mapped, 1, 1, 1);
        if (de < bestDe) {
          bestDe = de;
          nearest = mapped;
        }
      }
      double d[4] = {0, 0, 0, 0};
      if (channels_ == 3) {
        double x[3] = {0.2, 0.2, 0.2};
        solveColours(cubeRoot(labToLinear(nearest)), 0.0, x);
        std::copy(x, x + 3, d);
      } else {
        separateWithBlack(cubeRoot(labToLinear(nearest)), blackSlack(nearest), d);
      }
      refineNearest(target, d);
      std::copy(d, d + channels_, device);
      return;
    }
    if (channels_ == 3) {
      double x[3] = {0.2, 0.2, 0.2};
      solveColours(t, 0.0, x);
      std::copy(x, x + 3, device);
      return;
    }
    if (mode_.blackMayMove && std::hypot(target.a, target.b) < kPureGrey &&
        separateWithBlackAlone(target, device))
      return;
    separateWithBlack(t, blackSlack(target), device);
  }

 private:
  static Rgb cubeRoot(const Rgb& linear) {
    Rgb t;
    for (int c = 0; c < 3; ++c) t[c] = std::cbrt(std::max(std::min(linear[c], 1.0), linear[c] < 0 ? linear[c] : kFloor));
    return t;
  }

  // Black alone for a grey at least as light as black alone prints (or
  // within kBelowBlackAlone of it: the table's grey nodes lie 6.25 L* apart,
  // and a node just beyond black's reach printed with a rich black would
  // give the greys up to the next node a trace of colour); false for darker
  // greys.
  bool separateWithBlackAlone(const cmsCIELab& grey, double* device) const {
    auto lightness = [this](double k) { return linearToLab(p_.predictBlackAlone(k)).L; };
    if (grey.L < lightness(p_.blackMost()) - kBelowBlackAlone) return false;
    double lo = 0, hi = p_.blackMost();
    for (int it = 0; it < 20; ++it) {
      const double mid = (lo + hi) / 2;
      (lightness(mid) > grey.L ? lo : hi) = mid;
    }
    device[0] = device[1] = device[2] = 0;
    device[3] = (lo + hi) / 2;
    return true;
  }

  // The point at share s of the way from the grey of lightness anchorL to the colour.
  static cmsCIELab toward(const cmsCIELab& c, double anchorL, double s) {
    return {anchorL + (c.L - anchorL) * s, c.a * s, c.b * s};
  }

  // The most black whose ink alone stays at least as light as the colour in
  // every channel: black can carry the colour's grey part up to there.
  double fullBlack(const Rgb& t) const {
    double lo = 0, hi = p_.blackMost();
    for (int it = 0; it < 14; ++it) {
      const double mid = (lo + hi) / 2;
      const double d[4] = {0, 0, 0, mid};
      const Rgb r = p_.predict(d);
      (std::cbrt(r[0]) >= t[0] && std::cbrt(r[1]) >= t[1] && std::cbrt(r[2]) >= t[2] ? lo : hi) = mid;
    }
    return lo;
  }

  // Device values (in place) near the start whose print is nearest the target
  // in CIEDE2000: a pattern search over black and the colours' share of the
  // most they may take beside it.
  double* refineNearest(const cmsCIELab& target, double* d) const {
    const int n = channels_;
    double u[4] = {0, 0, 0, n == 4 ? d[3] : 0.0};
    double hi[3];
    limits(u[3], hi);
    for (int c = 0; c < 3; ++c) u[c] = hi[c] > 0 ? std::clamp(d[c] / hi[c], 0.0, 1.0) : 0.0;
    const double targetChroma = std::hypot(target.a, target.b), targetHue = std::atan2(target.b, target.a);
    // A grey darker than the inks reach should print about as dark as they
    // can: lightness counts double against a cast there. Not for the folded
    // feeds, whose darkest mixes print a* up to 2 away from the model's
    // (trading lightness for them cost the 600 dpi colour-only black a* 4).
    const double darkGreyLightness = mode_.feed == InkFeed::SixInkFolded ? 1.0 : 0.5;
    auto cost = [&](const double* v) {
      double lim[3];
      limits(v[3], lim);
      const double x[4] = {v[0] * lim[0], v[1] * lim[1], v[2] * lim[2], v[3]};
      const cmsCIELab lab = linearToLab(p_.predict(x));
      // The hue stays within a few degrees of the target's (the start, on
      // the line toward grey, has the target's hue).
      // Near-greys stay about as grey: no cast bought for depth.
      const double chroma = std::hypot(lab.a, lab.b);
      if (targetChroma > kHueChroma && chroma > kHueChroma &&
          std::fabs(std::remainder(std::atan2(lab.b, lab.a) - targetHue, 2 * M_PI)) > kHueSlack)
        return 1e9;
      if (targetChroma <= kHueChroma && chroma > targetChroma + kGreyCast) return 1e9 + chroma;
      return cmsCIE2000DeltaE(&target, &lab, targetChroma <= kHueChroma ? darkGreyLightness : 1.0, 1, 1);
    };
    double best = cost(u);
    for (double step = 0.125; step > 0.002; step /= 2) {
      bool moved = true;
      for (int round = 0; moved && round < 8; ++round) {
        moved = false;
        for (int v = 0; v < n; ++v)
          for (double dir : {-1.0, 1.0}) {
            double w[4] = {u[0], u[1], u[2], u[3]};
            w[v] = std::clamp(w[v] + dir * step, 0.0, v == 3 ? p_.blackMost() : 1.0);
            const double e = cost(w);
            if (e < best - 1e-6) {
              best = e;
              std::copy(w, w + 4, u);
              moved = true;
            }
          }
      }
    }
    limits(u[3], hi);
    for (int c = 0; c < 3; ++c) d[c] = u[c] * hi[c];
    d[3] = n == 4 ? u[3] : 0.0;
    return d;
  }

  // The colour error more black may add: more for greys, which print on
  // black wherever black can carry them (their neighbours on the grey axis
  // do, and a colour mix between two black greys would be interpolated
  // into a stain).
  double blackSlack(const cmsCIELab& target) const {
    return kGcrTolerance + (mode_.feed == InkFeed::SixInk ? 0.0 : kGreySlack * greyness(std::hypot(target.a, target.b)));
  }

  // Whether some amount of black (with colours) reaches the colour.
  bool reachable(const Rgb& t) const {
    if (channels_ == 3) {
      double x[3] = {0.2, 0.2, 0.2};
      return solveColours(t, 0.0, x) <= kReach;
    }
    const double full = fullBlack(t);
    for (double share : {1.0, 0.5, 0.0}) {
      double x[3] = {0.1, 0.1, 0.1};
      const double e = solveColours(t, share * full, x);
      if (e <= kReach) return true;
    }
    return false;
  }

  // Grey-component replacement: black takes as large a share of the colour's
  // grey part as still lets the colours reach it (the variants take black's
  // amount out of the colours', so beside much black the colours are
  // limited). Greys print with black alone, and neighbouring colours get
  // neighbouring amounts of black.
  void separateWithBlack(const Rgb& t, double slack, double* device) const {
    const Rgb linear = {t[0] * t[0] * t[0], t[1] * t[1] * t[1], t[2] * t[2] * t[2]};
    const cmsCIELab wanted = linearToLab(linear);
    const double wantedChroma = std::hypot(wanted.a, wanted.b);
    const bool nearGrey = wantedChroma < kGreyChroma;
    // The photo cartridge's grey carries at most kPhotoGreyMost of a grey:
    // darker than its own solid the colours must take over, and a grey that
    // ends near that solid would switch to a colour mix within one step of
    // the table, so that the greys between print lighter than both.
    const double full = mode_.feed == InkFeed::SixInk
                            ? photoGreyMost(wanted, wantedChroma, std::min(fullBlack(t), kPhotoGreyMost))
                            : fullBlack(t) * blackFade(wanted, wantedChroma);
    std::array<double, kShareSteps + 1> errs{};
    std::array<std::array<double, 3>, kShareSteps + 1> xs{};
    int bestAt = 0;
    for (int i = kShareSteps; i >= 0; --i) {
      if (i < kShareSteps) xs[i] = xs[i + 1];
      errs[i] = solveColours(t, full * i / kShareSteps, xs[i].data());
      if (errs[i] < errs[bestAt] || i == kShareSteps) bestAt = i;
    }
    const double castAllowed = wantedChroma + kGreyCastSlack;
    // A near-grey darker than black alone prints is a rich black (see
    // richBlackShare); not where black alone stays light (1200 dpi): there
    // the colours must carry the darkest greys.
    const bool richBlack = nearGrey && full >= p_.blackMost() * 0.999 && blackFloorL_ < kRichBlackFloor;
    if (richBlack) bestAt = richBlackShare(errs, xs, full, castAllowed);
    const double best = errs[bestAt];
    // The extra error black may add to a near-grey is lightness it cannot
    // reach, not a cast: no more chroma than the best mix has, and little.
    const double castLimit =
        nearGrey ? std::max(castAllowed, chromaOf(xs[bestAt].data(), full * bestAt / kShareSteps) + 0.5) : 1e9;
    auto acceptable = [&](double err, const double* x, double k) {
      return err <= best + slack && (!nearGrey || chromaOf(x, k) <= castLimit);
    };
    int chosen = bestAt;
    for (int i = kShareSteps; i > bestAt; --i)
      if (acceptable(errs[i], xs[i].data(), full * i / kShareSteps)) {
        chosen = i;
        break;
      }
    double share = static_cast<double>(chosen) / kShareSteps;
    double x[3] = {xs[chosen][0], xs[chosen][1], xs[chosen][2]};
    if (chosen < kShareSteps) {
      // Between the chosen share and the one above it.
      double hi = static_cast<double>(chosen + 1) / kShareSteps;
      for (int it = 0; it < 4; ++it) {
        const double mid = (share + hi) / 2;
        double y[3] = {x[0], x[1], x[2]};
        if (acceptable(solveColours(t, mid * full, y), y, mid * full)) {
          share = mid;
          std::copy(y, y + 3, x);
        } else {
          hi = mid;
        }
      }
    }
    if (richBlack) lessColourForNoCast(x, share * full, castAllowed);
    std::copy(x, x + 3, device);
    device[3] = share * full;
  }

  // Chroma of what colours x beside black k print.
  double chromaOf(const double* x, double k) const {
    const double d[4] = {x[0], x[1], x[2], k};
    const cmsCIELab lab = linearToLab(p_.predict(d));
    return std::hypot(lab.a, lab.b);
  }

  // A near-grey darker than black alone prints keeps most of the black and
  // takes the colours beside it (a rich black): the colour mix alone may
  // come nearer, but the greys just lighter print on black, and a table
  // point on the colour mix would make the greys between print far lighter.
  // Of those mixes (shares from kRichBlackLeast up), the nearest whose cast
  // stays within castAllowed, else the least tinted.
  int richBlackShare(const std::array<double, kShareSteps + 1>& errs,
                     const std::array<std::array<double, 3>, kShareSteps + 1>& xs, double full,
                     double castAllowed) const {
    int pick = -1, leastCast = kRichBlackLeast;
    double leastChroma = 1e9;
    for (int i = kRichBlackLeast; i <= kShareSteps; ++i) {
      const double chroma = chromaOf(xs[i].data(), full * i / kShareSteps);
      if (chroma <= castAllowed && (pick < 0 || errs[i] < errs[pick])) pick = i;
      if (chroma < leastChroma) {
        leastChroma = chroma;
        leastCast = i;
      }
    }
    return pick >= 0 ? pick : leastCast;
  }

  // A rich black whose colours still give it a cast (beside much black they
  // are capped unevenly) takes less of them: lighter by a little rather
  // than tinted.
  void lessColourForNoCast(double* x, double k, double castAllowed) const {
    if (chromaOf(x, k) <= castAllowed) return;
    double lo = 0, hi = 1;
    for (int it = 0; it < 8; ++it) {
      const double mid = (lo + hi) / 2;
      const double y[3] = {x[0] * mid, x[1] * mid, x[2] * mid};
      (chromaOf(y, k) <= castAllowed ? lo : hi) = mid;
    }
    for (int c = 0; c < 3; ++c) x[c] *= lo;
  }

  // The photo grey of the greys on the table's grey axis, from black up,
  // each allowed at most kPhotoGreyRise more than the darker one below it.
  // Beside much photo grey the dark inks have little room (the variant takes
  // the grey's amount out of them), so the darkest greys the grey can still
  // carry may end a table step above greys that must print with little of
  // it (at 300 dpi: 0.8 of the grey at L* 43.75, 0.32 at L* 37.5); the greys
  // between, interpolated from both, printed up to 4 L* lighter and
  // yellowish. Capped so, the grey gives way over several steps instead.
  void limitPhotoGreyRise() {
    std::vector<double> cap(kGridPoints, kPhotoGreyMost);
    double below = 0;  // the photo grey of the grey one node darker, as capped
    for (int i = 0; i < kGridPoints; ++i) {
      const cmsCIELab grey{100.0 * i / (kGridPoints - 1), 0, 0};
      double d[4];
      separateWithBlack(cubeRoot(labToLinear(grey)), blackSlack(grey), d);
      if (i > 0 && d[3] > below + kPhotoGreyRise) cap[i] = below + kPhotoGreyRise;
      below = std::min(d[3], cap[i]);
    }
    photoGreyCap_ = std::move(cap);
  }

  // The most photo grey a colour of that lightness and chroma may take:
  // `most`, and for near-greys no more than the cap along the grey axis.
  double photoGreyMost(const cmsCIELab& wanted, double chroma, double most) const {
    if (photoGreyCap_.empty()) return most;
    const double at = std::clamp(wanted.L / 100.0, 0.0, 1.0) * (kGridPoints - 1);
    const int i = std::min(kGridPoints - 2, static_cast<int>(at));
    const double cap = photoGreyCap_[i] + (photoGreyCap_[i + 1] - photoGreyCap_[i]) * (at - i);
    return most - greyness(chroma) * std::max(0.0, most - cap);
  }

  // Where black alone stays light (1200 dpi), the greys
  // darker than it must come from the colours, and beside much black the
  // colours have little room: greys then hand over from black to the colours
  // gradually, over kBlackFadeSpan of lightness above black's floor, rather
  // than at once (a table point on either side of a sudden change makes the
  // greys between print lighter than both). The share of black allowed.
  double blackFade(const cmsCIELab& wanted, double chroma) const {
    if (blackFloorL_ < kRichBlackFloor) return 1.0;
    const double fade = std::clamp((wanted.L - blackFloorL_) / kBlackFadeSpan, kBlackFadeLeast, 1.0);
    return 1.0 - greyness(chroma) * (1.0 - fade);
  }

  void separateBlack(const Rgb& t, double* device) const {
    // Match luminance.
    auto cube = [](double v) { return v * v * v; };
    const double want = 0.2126 * cube(t[0]) + 0.7152 * cube(t[1]) + 0.0722 * cube(t[2]);
    double lo = 0, hi = 1;
    for (int it = 0; it < 30; ++it) {
      const double mid = (lo + hi) / 2;
      const Rgb r = p_.predict(&mid);
      const double y = 0.2126 * r[0] + 0.7152 * r[1] + 0.0722 * r[2];
      (y > want ? lo : hi) = mid;
    }
    device[0] = (lo + hi) / 2;
  }

  // The highest value each colour may take beside black k.
  void limits(double k, double hi[3]) const { p_.colourMost(k, hi); }

  // Reflectance on a cube-root scale, close to how lightness is seen, so that
  // colours the inks cannot reach end up near in the eye's terms.
  Rgb logPredict(const double x[3], double k) const {
    double d[4] = {x[0], x[1], x[2], k};
    Rgb r = p_.predict(d);
    for (double& v : r) v = fastCbrt(std::max(v, 1e-9));
    return r;
  }

  // Damped Newton steps on the cube-root scale; returns the distance left.
  double solveColours(const Rgb& t, double k, double x[3]) const {
    double hi[3];
    limits(k, hi);
    for (int c = 0; c < 3; ++c) x[c] = std::clamp(x[c], 0.0, hi[c]);
    double err = 0;
    for (int it = 0; it < 24; ++it) {
      const Rgb f = logPredict(x, k);
      double r[3];
      err = 0;
      for (int c = 0; c < 3; ++c) {
        r[c] = t[c] - f[c];
        err += r[c] * r[c];
      }
      err = std::sqrt(err);
      if (err < 1e-4) break;
      double j[3][3];
      for (int v = 0; v < 3; ++v) {
        double y[3] = {x[0], x[1], x[2]};
        const double h = y[v] > 0.5 ? -1e-3 : 1e-3;
        y[v] += h;
        const Rgb g = logPredict(y, k);
        for (int c = 0; c < 3; ++c) j[c][v] = (g[c] - f[c]) / h;
      }
      double dx[3];
      if (!solve3(j, r, dx)) break;
      double step = 1.0;
      const double big = std::max({std::fabs(dx[0]), std::fabs(dx[1]), std::fabs(dx[2])});
      if (big > 0.25) step = 0.25 / big;
      double moved = 0;
      for (int v = 0; v < 3; ++v) {
        const double nx = std::clamp(x[v] + step * dx[v], 0.0, hi[v]);
        moved = std::max(moved, std::fabs(nx - x[v]));
        x[v] = nx;
      }
      if (moved < 1e-6) break;
    }
    const Rgb f = logPredict(x, k);
    err = 0;
    for (int c = 0; c < 3; ++c) err += (t[c] - f[c]) * (t[c] - f[c]);
    return std::sqrt(err);
  }

  const ColourPipeline& p_;
  const ModeInks& mode_;
  int channels_;
  double blackFloorL_ = 0;  // lightness of black alone at the most it covers
  std::vector<double> photoGreyCap_;  // per grey node (photo feeds; empty while it is worked out)
};

namespace {

struct SamplerCargo {
  const Separator* separator;
  const ColourPipeline* pipeline;
  int channels;
  std::vector<uint16_t>* nodes;        // the table's values, recorded node after node
  const std::vector<uint16_t>* alike;  // the table of a pipeline that differs only in its greys
  std::size_t next = 0;
};

// The printer profile's table has a node at a* = b* = 0: a curve ahead of
// it moves the encoded zero (128/255) to the middle of each chroma axis.
// Greys then come from the nodes on the grey axis alone, not in part from
// coloured neighbours (which may print with far less black: a few percent of
// their black changes a dark grey's lightness by several units).
constexpr int kAxisEntries = 256;
constexpr int kAxisZero = 128;  // entry of a* = 0 (encoded 128/255)

float chromaAxisToGrid(int entry) {
  return entry <= kAxisZero ? 0.5f * entry / kAxisZero
                            : 0.5f + 0.5f * (entry - kAxisZero) / (kAxisEntries - 1 - kAxisZero);
}

// The inverse: a node's position (0..1) to the encoded chroma (0..1).
double gridToChromaAxis(double p) {
  const double zero = static_cast<double>(kAxisZero) / (kAxisEntries - 1);
  return p <= 0.5 ? p / 0.5 * zero : zero + (p - 0.5) / 0.5 * (1 - zero);
}

cmsStage* chromaAxisStage() {
  float table[kAxisEntries];
  for (int i = 0; i < kAxisEntries; ++i) table[i] = chromaAxisToGrid(i);
  cmsToneCurve* identity = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* axis = cmsBuildTabulatedToneCurveFloat(nullptr, kAxisEntries, table);
  cmsStage* stage = nullptr;
  if (identity != nullptr && axis != nullptr) {
    cmsToneCurve* curves[3] = {identity, axis, axis};
    stage = cmsStageAllocToneCurves(nullptr, 3, curves);
  }
  if (identity) cmsFreeToneCurve(identity);
  if (axis) cmsFreeToneCurve(axis);
  return stage;
}

cmsInt32Number sampleNode(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  const auto* s = static_cast<const SamplerCargo*>(cargo);
  cmsCIELab lab;
  lab.L = in[0] * 100.0 / 65535.0;
  lab.a = gridToChromaAxis(in[1] / 65535.0) * 255.0 - 128.0;
  lab.b = gridToChromaAxis(in[2] / 65535.0) * 255.0 - 128.0;
  auto* cargoOut = static_cast<SamplerCargo*>(cargo);
  const std::size_t at = cargoOut->next++ * static_cast<std::size_t>(s->channels);
  if (s->alike != nullptr && at + s->channels <= s->alike->size() && std::hypot(lab.a, lab.b) >= kPureGrey) {
    std::copy(s->alike->begin() + at, s->alike->begin() + at + s->channels, out);
    s->nodes->insert(s->nodes->end(), out, out + s->channels);
    return 1;
  }
  double device[4] = {0, 0, 0, 0};
  s->separator->separate(lab, device);
  if (s->pipeline->colourShares()) {
    // Colours are stored as their share of the most they may take beside
    // the node's black: the table interpolates between nodes with different
    // black, and shares keep the colours within what the black leaves them.
    double hi[3];
    s->pipeline->colourMost(s->channels == 4 ? device[3] : 0.0, hi);
    for (int c = 0; c < 3; ++c) device[c] = hi[c] > 0 ? device[c] / hi[c] : 0.0;
  }
  for (int c = 0; c < s->channels; ++c)
    out[c] = static_cast<cmsUInt16Number>(std::lround(std::clamp(device[c], 0.0, 1.0) * 65535.0));
  s->nodes->insert(s->nodes->end(), out, out + s->channels);
  return 1;
}

}  // namespace

ColourPipeline::ColourPipeline() = default;

ColourPipeline::~ColourPipeline() {
  if (transform8_) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform8_));
  if (transform16_) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform16_));
}

void ColourPipeline::colourMost(double k, double hi[3]) const {
  hi[0] = hi[1] = hi[2] = 1.0;
  if (mode_.feed == InkFeed::SixInk || channels_ == 1) return;
  // The variant takes black's amount out of the colour's amount, and no
  // amount covers more than the ink's response reaches.
  const double kAmount = k > 0 ? blackAmount(k) : 0.0;
  for (int c = 0; c < 3; ++c) {
    hi[c] = mode_.feed == InkFeed::SixInkFolded && c < 2 ? foldedMost(c, kAmount) : coverageAt(c, 255.0 - kAmount);
  }
}

double ColourPipeline::blackMost() const {
  if (channels_ != 4 || mode_.feed == InkFeed::SixInk) return 1.0;
  return std::clamp(static_cast<double>(rising_[mode_.blackInk][255]), 0.0, 1.0);
}

bool ColourPipeline::colourShares() const { return channels_ >= 3 && mode_.feed != InkFeed::SixInk; }

double ColourPipeline::coverageAt(int channel, double amount) const {
  return sampleResponse(rising_[channelInk(channel)], amount);
}

double ColourPipeline::foldedMost(int channel, double kAmount) const {
  double f = 0;
  const std::size_t l = foldedLevelOf(kAmount, f);
  return mostAtBlack_[channel][l] + (mostAtBlack_[channel][l + 1] - mostAtBlack_[channel][l]) * f;
}

int ColourPipeline::foldedAmount(int channel, int coverage12, int k) const {
  return lineariseAtBlack_[channel][k][coverage12];
}

double ColourPipeline::blackAmount(double coverage) const {
  const int i = std::clamp(static_cast<int>(std::lround(coverage * 4095.0)), 0, 4095);
  return linearise_[channels_ == 1 ? 0 : 3][i];
}

int ColourPipeline::channelInk(int channel) const {
  if (channels_ == 1) return mode_.blackInk;
  static constexpr int kInks[4] = {kInkCyan, kInkMagenta, kInkYellow, kInkBlack};
  return channel == 3 ? mode_.blackInk : kInks[channel];
}

Rgb ColourPipeline::predict(const double* device) const {
  if (channels_ == 1) {
    const double a = device[0];
    const int ink = mode_.blackInk;
    return mixReflectance(&a, &ink, 1);
  }
  if (mode_.feed != InkFeed::SixInk) {
    const int inks[4] = {kInkCyan, kInkMagenta, kInkYellow, mode_.blackInk};
    return mixReflectance(device, inks, channels_);
  }
  // C and M as shares of the darkest their dots reach beside the black, Y
  // as a share of what the variant leaves of it; the black byte as it is.
  const double k = std::clamp(device[3], 0.0, 1.0) * 255.0;
  double amounts[6];
  photoAmounts(0, device[0], k, amounts[0], amounts[1]);
  photoAmounts(1, device[1], k, amounts[2], amounts[3]);
  amounts[4] = std::clamp(device[2], 0.0, 1.0) * std::max(0.0, mode_.curves[4][255] - k);
  amounts[5] = k;
  const int inks[6] = {kInkCyan, kInkLightCyan, kInkMagenta, kInkLightMagenta, kInkYellow, mode_.blackInk};
  double coverage[6];
  for (int i = 0; i < 6; ++i) coverage[i] = sampleResponse(response_[inks[i]], amounts[i]);
  return mixReflectance(coverage, inks, 6);
}

Rgb ColourPipeline::predictBlackAlone(double k) const {
  const double d[4] = {0, 0, 0, k};
  if (!mode_.compositeBlack || channels_ != 4) return predict(d);
  // The amount that covers k as black ink (the responses rise), then what
  // the same dots cover as composite black.
  const ToneResponse& black = rising_[mode_.blackInk];
  double lo = 0, hi = 255;
  for (int it = 0; it < 24; ++it) {
    const double mid = (lo + hi) / 2;
    (sampleResponse(black, mid) < k ? lo : hi) = mid;
  }
  const double coverage = sampleResponse(rising_[kInkCompositeBlack], (lo + hi) / 2);
  const int ink = kInkCompositeBlack;
  return mixReflectance(&coverage, &ink, 1);
}

void ColourPipeline::photoAmounts(int channel, double share, double k, double& dark, double& light) const {
  const PhotoPath& p = photo_[channel];
  const double u = std::clamp(share, 0.0, 1.0) * kPhotoSteps;
  const int i = std::min(kPhotoSteps - 1, static_cast<int>(u));
  const double fu = u - i;
  const int k0 = std::min(254, static_cast<int>(k));
  const double fk = std::clamp(k - k0, 0.0, 1.0);
  auto at = [&](const std::vector<float>& v, int kk) {
    const std::size_t row = static_cast<std::size_t>(kk) * (kPhotoSteps + 1) + i;
    return v[row] + (v[row + 1] - v[row]) * fu;
  };
  dark = at(p.dark, k0) + (at(p.dark, k0 + 1) - at(p.dark, k0)) * fk;
  light = at(p.light, k0) + (at(p.light, k0 + 1) - at(p.light, k0)) * fk;
}

void ColourPipeline::buildPhotoPaths() {
  const auto& cv = mode_.curves;
  constexpr int kRow = kPhotoSteps + 1;
  for (int ch = 0; ch < 2; ++ch) {
    const int darkInk = ch == 0 ? kInkCyan : kInkMagenta, lightInk = ch == 0 ? kInkLightCyan : kInkLightMagenta;
    const auto& darkCurve = cv[2 * ch];
    const auto& lightCurve = cv[2 * ch + 1];
    const int strongest = strongestChannel(darkInk);
    PhotoPath& p = photo_[ch];
    p.byte.assign(256 * kRow, 0);
    p.dark.assign(256 * kRow, 0.f);
    p.light.assign(256 * kRow, 0.f);
    for (int k = 0; k < 256; ++k) {
      // The bytes that print darker than every byte below them, with how
      // dark (1 - cube root of the reflectance where the ink absorbs most).
      struct Step {
        int byte;
        double dark, light, darkness;
      };
      std::vector<Step> path = {{0, 0.0, 0.0, 0.0}};
      for (int b = 1; b < 256; ++b) {
        const double d = std::max(0, darkCurve[b] - k), l = lightCurve[b];
        const double cov[2] = {sampleResponse(rising_[darkInk], d), sampleResponse(rising_[lightInk], l)};
        const int inks[2] = {darkInk, lightInk};
        const double darkness = 1.0 - std::cbrt(mixReflectance(cov, inks, 2)[strongest]);
        if (darkness > path.back().darkness + 1e-9) path.push_back({b, d, l, darkness});
      }
      if (path.size() == 1) continue;  // this black leaves the ink nothing to print
      const double most = path.back().darkness;
      std::size_t j = 0;
      for (int i = 0; i <= kPhotoSteps; ++i) {
        const std::size_t at = static_cast<std::size_t>(k) * kRow + i;
        const double want = most * i / kPhotoSteps;
        while (j + 2 < path.size() && path[j + 1].darkness < want) ++j;
        const Step &a = path[j], &b = path[j + 1];
        const double f = std::clamp((want - a.darkness) / (b.darkness - a.darkness), 0.0, 1.0);
        p.byte[at] = static_cast<uint8_t>(f < 0.5 ? a.byte : b.byte);
        p.dark[at] = static_cast<float>(a.dark + (b.dark - a.dark) * f);
        p.light[at] = static_cast<float>(a.light + (b.light - a.light) * f);
      }
    }
  }
  // Y: the first byte whose amount, less the black the variant takes out,
  // reaches the share of what is left.
  photoYellow_.assign(256 * kRow, 0);
  const auto& yellow = cv[4];
  for (int k = 0; k < 256; ++k) {
    const double room = std::max(0, yellow[255] - k);
    int b = 0;
    for (int i = 0; i <= kPhotoSteps; ++i) {
      const double want = k + room * i / kPhotoSteps;
      while (b < 255 && yellow[b] + 0.5 < want) ++b;
      photoYellow_[static_cast<std::size_t>(k) * kRow + i] = static_cast<uint8_t>(i == 0 ? 0 : b);
    }
  }
}

void ColourPipeline::buildFeedTables() {
  if (mode_.feed != InkFeed::SixInkFolded) return;
  const auto& cv = mode_.curves;
  // For each black amount, C (or M) rises with the wanted amount along one
  // path: the first C, counting up, whose dots are expected to cover at least
  // that share of the paper (dark amount less black, times the dark channel's
  // gain, plus light amount). Up the curve the light ink comes first, then
  // the dark one takes over, so one amount always comes from the same mix of
  // dots; the measured tone curves correct what the estimate misses.
  const double gain = mode_.darkGain;
  auto table = [gain](const std::array<uint8_t, 256>& dark, const std::array<uint8_t, 256>* light) {
    std::vector<uint8_t> t(256 * 256);
    for (int k = 0; k < 256; ++k) {
      std::array<int, 256> first;
      first.fill(0);
      int reached = 0;
      for (int c = 0; c < 256; ++c) {
        const double d = gain * std::max(0, dark[c] - k) + (light ? (*light)[c] : 0);
        const int e = std::min(255, static_cast<int>(std::lround(d)));
        for (int a = reached + 1; a <= e; ++a) first[a] = c;
        reached = std::max(reached, e);
      }
      for (int want = 0; want < 256; ++want) t[k * 256 + want] = static_cast<uint8_t>(first[std::min(want, reached)]);
    }
    return t;
  };
  // Cyan and magenta follow the path they take without black; the black
  // beside them is allowed for by the responses measured at each black level.
  cyanFeed_ = table(cv[0], &cv[1]);
  magentaFeed_ = table(cv[2], &cv[3]);
  cyanFeed_.resize(256);
  magentaFeed_.resize(256);
  yellowFeed_ = table(cv[4], nullptr);
}

void ColourPipeline::prepareFeed(const ModeInks& mode) {
  mode_ = mode;
  channels_ = (mode.feed == InkFeed::BlackOnly || mode.feed == InkFeed::SixInkBlack) ? 1 : mode.black ? 4 : 3;
  buildFeedTables();
}

void ColourPipeline::feedAmounts(int c, int m, int y, int k, uint8_t* out) const {
  switch (mode_.feed) {
    case InkFeed::BlackOnly:
      out[0] = static_cast<uint8_t>(k);
      return;
    case InkFeed::SixInkBlack:
      out[0] = out[1] = out[2] = 0;
      out[3] = static_cast<uint8_t>(k);
      return;
    case InkFeed::SixInk:
      out[0] = static_cast<uint8_t>(c);
      out[1] = static_cast<uint8_t>(m);
      out[2] = static_cast<uint8_t>(y);
      out[3] = static_cast<uint8_t>(k);
      break;
    case InkFeed::SixInkFolded:
      out[0] = cyanFeed_[c];
      out[1] = magentaFeed_[m];
      out[2] = yellowFeed_[k * 256 + y];
      out[3] = static_cast<uint8_t>(k);
      break;
    case InkFeed::FourInk:
      out[0] = static_cast<uint8_t>(std::min(255, c + k));
      out[1] = static_cast<uint8_t>(std::min(255, m + k));
      out[2] = static_cast<uint8_t>(std::min(255, y + k));
      out[3] = static_cast<uint8_t>(k);
      break;
  }
  keepAmountsApart(out);
}

int ColourPipeline::variantAmounts(const uint8_t* bytes, int* amounts) const {
  const int k = bytes[3];
  if (mode_.feed == InkFeed::FourInk) {
    for (int c = 0; c < 3; ++c) amounts[c] = std::max(0, bytes[c] - k);
    amounts[3] = k;
    return 4;
  }
  const auto& cv = mode_.curves;
  amounts[0] = std::max(0, cv[0][bytes[0]] - k);
  amounts[1] = std::max(0, cv[2][bytes[1]] - k);
  amounts[2] = std::max(0, cv[4][bytes[2]] - k);
  amounts[3] = k;
  amounts[4] = cv[1][bytes[0]];
  amounts[5] = cv[3][bytes[1]];
  return 6;
}

// The halftoner draws every channel against the same threshold noise, and a
// channel's tone depends on its amount alone: two channels given the same
// amount put their dots on exactly the same positions (two inks at 27 % then
// cover 27 % of the paper between them, not 46 %; a grey turns blue where
// yellow hides under magenta). At some amounts a channel's threshold draws
// from an amplified copy of the noise, and two channels on the same copy put
// their dots largely together even at different amounts (at 600 dpi, magenta
// 94 with yellow 93: 45 % of the overlap that equal dots would have beyond
// independent ones; the grey printed b* -7). A colour byte that would give
// such a pair is moved by one to four, the nearest first: where the ink's
// curve is flat that is under 2 % of ink; on the steepest stretch of a
// folded feed's curve (600 dpi cyan near byte 180) four bytes are 6 %.
// (Nothing to keep apart at 0, no dots, or 255, a dot everywhere.)
void ColourPipeline::keepAmountsApart(uint8_t* out) const {
  // The amounts each colour byte gives (C: dark and light cyan, M likewise, Y).
  static constexpr int kOfByte[3][2] = {{0, 4}, {1, 5}, {2, -1}};
  auto collides = [&](int byte) {
    int a[6];
    const int n = variantAmounts(out, a);
    for (int own : kOfByte[byte]) {
      if (own < 0 || own >= n || a[own] == 0 || a[own] == 255) continue;
      const int copy = mode_.noiseCopy[own][a[own]];
      for (int other = 0; other < n; ++other) {
        if (other == kOfByte[byte][0] || other == kOfByte[byte][1] || a[other] == 0 || a[other] == 255) continue;
        if (a[other] == a[own] || (copy != 0 && mode_.noiseCopy[other][a[other]] == copy)) return true;
      }
    }
    return false;
  };
  // M and Y first, C last: black stays as it is.
  for (int byte : {1, 2, 0}) {
    if (!collides(byte)) continue;
    const int was = out[byte];
    for (int step : {1, -1, 2, -2, 3, -3, 4, -4}) {
      if (was + step < 0 || was + step > 255) continue;
      out[byte] = static_cast<uint8_t>(was + step);
      if (!collides(byte)) break;
      out[byte] = static_cast<uint8_t>(was);
    }
  }
}

bool ColourPipeline::build(const ModeInks& mode, const ToneCurves& tones, const std::vector<uint8_t>& profile,
                           bool greyProfile, std::string& error) {
  return buildWith(mode, tones, profile, greyProfile, nullptr, error);
}

bool ColourPipeline::buildAlike(const ColourPipeline& alike, const ModeInks& mode, std::string& error) {
  if (alike.tones_ == nullptr) {
    error = "the conversion to build on was not built";
    return false;
  }
  return buildWith(mode, *alike.tones_, alike.profile_, alike.greyProfile_, &alike, error);
}

bool ColourPipeline::buildWith(const ModeInks& mode, const ToneCurves& tones, const std::vector<uint8_t>& profile,
                               bool greyProfile, const ColourPipeline* alike, std::string& error) {
  tones_ = &tones;
  profile_ = profile;
  greyProfile_ = greyProfile;
  prepareFeed(mode);
  for (int ink = 0; ink <= kInkCompositeBlack; ++ink) {
    response_[ink] = rising_[ink] = tones.response(mode.toneKey, ink);
    for (int a = 1; a < 256; ++a) rising_[ink][a] = std::max(rising_[ink][a], rising_[ink][a - 1]);
  }
  for (int c = 0; c < 4; ++c) linearise_[c] = invertResponse(response_[channelInk(std::min(c, channels_ - 1))]);
  for (int c = 0; c < 3 && channels_ >= 3; ++c) {
    const ToneResponse& r = response_[channelInk(c)];
    int best = 0;
    for (int a = 0; a < 256; ++a) {
      if (r[a] > r[best]) best = a;
      peakBelow_[c][a] = static_cast<uint8_t>(best);
    }
  }
  if (channels_ == 1) linearise_[0] = invertResponse(response_[mode.blackInk]);
  if (mode.feed == InkFeed::SixInk) buildPhotoPaths();
  if (mode.feed == InkFeed::SixInkFolded) {
    // The responses are interpolated between the measured black levels and
    // then inverted for every black amount: the amount that covers a share
    // can lie far apart at two levels (the light dots fade as the dark ones
    // come in), and an amount interpolated between those printed a green at
    // 600 dpi with a quarter less cyan than asked for.
    for (int ch = 0; ch < 2; ++ch) {
      const int ink = ch == 0 ? kInkCyan : kInkMagenta;
      std::array<ToneResponse, kFoldedBlackLevels.size()> atLevel;
      for (std::size_t l = 0; l < kFoldedBlackLevels.size(); ++l) {
        atLevel[l] = tones.response(foldedToneKey(mode.toneKey, static_cast<int>(l)), ink);
        mostAtBlack_[ch][l] = *std::max_element(atLevel[l].begin(), atLevel[l].end());
      }
      lineariseAtBlack_[ch].resize(256);
      for (int k = 0; k < 256; ++k) {
        double f = 0;
        const std::size_t l = foldedLevelOf(k, f);
        ToneResponse r;
        for (int a = 0; a < 256; ++a) r[a] = static_cast<float>(atLevel[l][a] + (atLevel[l + 1][a] - atLevel[l][a]) * f);
        lineariseAtBlack_[ch][k] = invertResponse(r);
      }
    }
  }

  // The printer profile: CIELAB to device values, sampled from the inverse of
  // the ink model.
  LcmsProfile srgb(cmsCreate_sRGBProfile());
  for (int k = 0; k < 4096; ++k) {
    double hi[3];
    colourMost(channels_ == 4 ? k / 4095.0 : 0.0, hi);
    for (int c = 0; c < 3; ++c) most_[c][k] = static_cast<uint16_t>(std::lround(std::clamp(hi[c], 0.0, 1.0) * 65535.0));
  }
  Separator separator(*this, mode_);
  nodes_.clear();
  SamplerCargo cargo{&separator, this, channels_, &nodes_, alike != nullptr ? &alike->nodes_ : nullptr};
  LcmsProfile printer(cmsCreateProfilePlaceholder(nullptr));
  cmsSetProfileVersion(printer.h, 4.3);
  cmsSetDeviceClass(printer.h, cmsSigOutputClass);
  cmsSetColorSpace(printer.h, channels_ == 1 ? cmsSigGrayData : channels_ == 3 ? cmsSigCmyData : cmsSigCmykData);
  cmsSetPCS(printer.h, cmsSigLabData);
  cmsPipeline* toDevice = cmsPipelineAlloc(nullptr, 3, static_cast<cmsUInt32Number>(channels_));
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, kGridPoints, 3, static_cast<cmsUInt32Number>(channels_), nullptr);
  cmsStage* axes = chromaAxisStage();
  bool ok = toDevice != nullptr && clut != nullptr && cmsStageSampleCLut16bit(clut, sampleNode, &cargo, 0) &&
            cmsPipelineInsertStage(toDevice, cmsAT_BEGIN, clut);
  if (!ok && clut != nullptr) cmsStageFree(clut);
  ok = ok && axes != nullptr && cmsPipelineInsertStage(toDevice, cmsAT_BEGIN, axes);
  if (!ok && axes != nullptr) cmsStageFree(axes);
  ok = ok && cmsWriteTag(printer.h, cmsSigBToA0Tag, toDevice) && cmsWriteTag(printer.h, cmsSigBToA1Tag, toDevice);
  if (toDevice) cmsPipelineFree(toDevice);
  if (!ok) {
    error = "the printer profile could not be built";
    return false;
  }

  // The document's profile, else sRGB.
  LcmsProfile embedded(profile.empty() ? nullptr
                                       : cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size())));
  if (!profile.empty() && embedded.h == nullptr) {
    error = "the image's embedded colour profile is damaged";
    return false;
  }
  const bool grey = embedded.h != nullptr && greyProfile;
  cmsHPROFILE source = embedded.h != nullptr ? embedded.h : srgb.h;
  const cmsUInt32Number outFormat =
      channels_ == 1 ? TYPE_GRAY_16 : channels_ == 3 ? TYPE_CMY_16 : TYPE_CMYK_16;
  // Grey profiles read the first of the three equal samples.
  const cmsUInt32Number in8 = grey ? (COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) | BYTES_SH(1) | EXTRA_SH(2)) : TYPE_RGB_8;
  const cmsUInt32Number in16 = grey ? (COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) | BYTES_SH(2) | EXTRA_SH(2)) : TYPE_RGB_16;
  if (transform8_) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform8_));
  if (transform16_) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform16_));
  transform8_ = cmsCreateTransform(source, in8, printer.h, outFormat, INTENT_RELATIVE_COLORIMETRIC,
                                   cmsFLAGS_HIGHRESPRECALC);
  transform16_ = cmsCreateTransform(source, in16, printer.h, outFormat, INTENT_RELATIVE_COLORIMETRIC,
                                    cmsFLAGS_HIGHRESPRECALC);
  if (transform8_ == nullptr || transform16_ == nullptr) {
    error = embedded.h != nullptr ? "the image's embedded colour profile cannot be used for printing"
                                  : "the colour engine cannot build the printer conversion";
    return false;
  }
  colourOnly_.reset();
  if (mode.feed == InkFeed::SixInkFolded && channels_ == 4) {
    if (alike != nullptr && alike->colourOnly_) colourOnly_ = alike->colourOnly_;
    return buildColourOnly(tones, profile, greyProfile, source, error);
  }
  return true;
}

bool ColourPipeline::buildColourOnly(const ToneCurves& tones, const std::vector<uint8_t>& profile, bool greyProfile,
                                     void* source, std::string& error) {
  if (!profile.empty() && greyProfile) return true;  // a grey document: all its colours are greys
  ModeInks colours = mode_;
  colours.black = false;
  colours.compositeBlack = false;
  std::shared_ptr<ColourPipeline> other = std::move(colourOnly_);
  if (!other) {
    other = std::make_shared<ColourPipeline>();
    if (!other->build(colours, tones, profile, greyProfile, error)) return false;
  }
  greysOnAxis_ = profile.empty() || greyProfile;
  // Each cell of 8-bit RGB goes to the conversion whose print the model
  // puts nearer the document (CIEDE2000): this one unless the other is
  // `margin` nearer. A cell on the grey diagonal is judged by a colour
  // beside the grey, as the greys themselves stay on black. Where the
  // engine may turn black into composite black, which the separation plans
  // for greys only, the conversion without black is preferred.
  constexpr int kCells = 32 * 32 * 32;
  const double margin = mode_.blackMayMove ? -0.5 : 0.5;
  std::vector<uint8_t> samples(kCells * 3);
  for (int i = 0; i < kCells; ++i) {
    const int r = i >> 10, g = (i >> 5) & 31, b = i & 31;
    const bool diagonal = r == g && g == b;
    samples[i * 3] = static_cast<uint8_t>(r * 8 + (diagonal ? 6 : 4));
    samples[i * 3 + 1] = static_cast<uint8_t>(g * 8 + 4);
    samples[i * 3 + 2] = static_cast<uint8_t>(b * 8 + (diagonal ? 2 : 4));
  }
  LcmsProfile lab(cmsCreateLab4Profile(nullptr));
  cmsHTRANSFORM toLab = cmsCreateTransform(static_cast<cmsHPROFILE>(source), TYPE_RGB_8, lab.h, TYPE_Lab_DBL,
                                           INTENT_RELATIVE_COLORIMETRIC, 0);
  if (toLab == nullptr) {
    error = "the colour engine cannot convert the document's colours to CIELAB";
    return false;
  }
  std::vector<cmsCIELab> wanted(kCells);
  cmsDoTransform(toLab, samples.data(), wanted.data(), kCells);
  cmsDeleteTransform(toLab);
  useColourOnly_.assign(kCells, 0);
  for (int i = 0; i < kCells; ++i) {
    const uint8_t* rgb = &samples[i * 3];
    std::array<double, 4> withBlack = separate(rgb), without = other->separate(rgb);
    without[3] = 0;
    const cmsCIELab a = linearToLab(predict(withBlack.data())), b = linearToLab(predict(without.data()));
    useColourOnly_[i] =
        cmsCIE2000DeltaE(&wanted[i], &b, 1, 1, 1) < cmsCIE2000DeltaE(&wanted[i], &a, 1, 1, 1) - margin;
  }
  colourOnly_ = std::move(other);
  return true;
}

void ColourPipeline::convertPart(const void* rgb, bool wide, int n, uint8_t* out) {
  scratch16_.resize(static_cast<std::size_t>(n) * channels_);
  cmsDoTransform(static_cast<cmsHTRANSFORM>(wide ? transform16_ : transform8_), rgb, scratch16_.data(),
                 static_cast<cmsUInt32Number>(n));
  finish(scratch16_.data(), n, out);
}

void ColourPipeline::convertColourOnly(const uint8_t* rgb8, const uint16_t* rgb16, int n, uint8_t* out) {
  const bool wide = rgb8 == nullptr;
  gather8_.clear();
  gather16_.clear();
  gatherAt_.clear();
  bool last = false;
  for (int i = 0; i < n; ++i) {
    // Runs of one colour (paper, fills) take the decision of the pixel before.
    const bool same = i > 0 && (wide ? std::memcmp(rgb16 + i * 3, rgb16 + i * 3 - 3, 6) == 0
                                     : std::memcmp(rgb8 + i * 3, rgb8 + i * 3 - 3, 3) == 0);
    if (!same) {
      uint8_t key[3];
      for (int c = 0; c < 3; ++c) key[c] = wide ? static_cast<uint8_t>(rgb16[i * 3 + c] >> 8) : rgb8[i * 3 + c];
      last = colourOnlyFor(key);
    }
    if (!last) continue;
    gatherAt_.push_back(i);
    if (wide) gather16_.insert(gather16_.end(), rgb16 + i * 3, rgb16 + i * 3 + 3);
    else gather8_.insert(gather8_.end(), rgb8 + i * 3, rgb8 + i * 3 + 3);
  }
  const int m = static_cast<int>(gatherAt_.size());
  if (m == 0) return;
  gatherOut_.resize(static_cast<std::size_t>(m) * 4);
  colourOnly_->convertPart(wide ? static_cast<const void*>(gather16_.data()) : static_cast<const void*>(gather8_.data()),
                           wide, m, gatherOut_.data());
  for (int j = 0; j < m; ++j) std::memcpy(out + static_cast<std::size_t>(gatherAt_[j]) * 4, &gatherOut_[j * 4], 4);
}

void ColourPipeline::finish(const uint16_t* device, int n, uint8_t* out) const {
  const int ch = channels_;
  const int step = bytesPerPixel();
  for (int i = 0; i < n; ++i) {
    const uint16_t* d = device + static_cast<std::size_t>(ch) * i;
    uint8_t* o = out + static_cast<std::size_t>(step) * i;
    // Pages are mostly runs of one colour (paper, text, fills): a pixel like
    // the one before it gets the same bytes.
    if (i > 0 && std::memcmp(d, d - ch, sizeof(uint16_t) * ch) == 0) {
      std::memcpy(o, o - step, step);
      continue;
    }
    if (ch == 1) {
      feedAmounts(0, 0, 0, linearise_[0][d[0] >> 4], o);
      continue;
    }
    if (mode_.feed == InkFeed::SixInk) {
      // Shares of what the inks reach beside the black, to the variant's
      // bytes (the tone responses are in the profile).
      const int k = ch == 4 ? (d[3] + 128) / 257 : 0;
      const std::size_t row = static_cast<std::size_t>(k) * (kPhotoSteps + 1);
      auto step = [](uint16_t v) { return (static_cast<uint32_t>(v) * kPhotoSteps + 32767) / 65535; };
      feedAmounts(photo_[0].byte[row + step(d[0])], photo_[1].byte[row + step(d[1])], photoYellow_[row + step(d[2])], k,
                  o);
      continue;
    }
    // Colours come as shares of the most they may take beside the black.
    const int k12 = ch == 4 ? d[3] >> 4 : 0;
    int cov[3];
    for (int c = 0; c < 3; ++c) cov[c] = static_cast<int>((static_cast<uint32_t>(d[c]) * most_[c][k12]) >> 20);
    if (mode_.feed == InkFeed::SixInkFolded) {
      const int k = ch == 4 ? linearise_[3][k12] : 0;
      feedAmounts(foldedAmount(0, cov[0], k), foldedAmount(1, cov[1], k), linearise_[2][cov[2]], k, o);
    } else {
      // The variant prints C - K, M - K and Y - K: an amount beyond 255 - K
      // would be cut there, where the response may dip; the amount up to
      // there that covers most takes its place.
      const int k = ch == 4 ? linearise_[3][k12] : 0;
      int a[3];
      for (int c = 0; c < 3; ++c) {
        a[c] = linearise_[c][cov[c]];
        if (a[c] > 255 - k) a[c] = peakBelow_[c][255 - k];
      }
      feedAmounts(a[0], a[1], a[2], k, o);
    }
  }
}

void ColourPipeline::convert(const uint8_t* rgb, int n, uint8_t* out) {
  convertPart(rgb, false, n, out);
  if (colourOnly_) convertColourOnly(rgb, nullptr, n, out);
}

void ColourPipeline::convertRow(const RgbImage& image, int y, int x0, int n, uint8_t* out) {
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x0) * 3;
  convertPixels(image.rgb.data() + at, image.rgb16.empty() ? nullptr : image.rgb16.data() + at, n, out);
}

void ColourPipeline::convertPixels(const uint8_t* rgb8, const uint16_t* rgb16, int n, uint8_t* out) {
  if (rgb16 == nullptr) return convert(rgb8, n, out);
  convertPart(rgb16, true, n, out);
  if (colourOnly_) convertColourOnly(nullptr, rgb16, n, out);
}

std::array<double, 4> ColourPipeline::separate(const uint8_t rgb[3]) {
  if (colourOnlyFor(rgb)) {
    std::array<double, 4> d = colourOnly_->separate(rgb);
    d[3] = 0;
    return d;
  }
  uint16_t d[4] = {0, 0, 0, 0};
  cmsDoTransform(static_cast<cmsHTRANSFORM>(transform8_), rgb, d, 1);
  std::array<double, 4> out{};
  if (channels_ == 1) {
    out[3] = d[0] / 65535.0;
    return out;
  }
  for (int c = 0; c < channels_; ++c) out[c] = d[c] / 65535.0;
  if (colourShares()) {
    // As the halftoner's bytes are made: black to 12 bits, the colours as
    // shares of the most beside it.
    const int k12 = channels_ == 4 ? d[3] >> 4 : 0;
    if (channels_ == 4) out[3] = k12 / 4095.0;
    for (int c = 0; c < 3; ++c) out[c] *= most_[c][k12] / 65535.0;
  }
  return out;
}

}  // namespace qul::driver
