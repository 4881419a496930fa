#include "render/diffuse_variants.h"

#include <array>

#include "render/diffuse_tables.h"
#include "render/kcm.h"

namespace qul::halftone {

namespace {

// ---- channel descriptions ----------------------------------------------------

enum class Decision : uint8_t { Single, TwoSizes };

struct ChannelSpec {
  int accSlot;
  int errorRow;
  int weightShift;   // weight = 1 << weightShift
  Table table;
  Decision decision;
  int plane;
  int fullPlane;     // two-size channels: the full-dot plane (plane holds half dots)
};

// Channel slots: cyan 0/0, light cyan 1/4, magenta 2/1, light magenta 3/5,
// yellow 4/2, black 5/3 (accumulator / error row).
constexpr ChannelSpec mono(int shift, Table t) { return {5, 3, shift, t, Decision::Single, 0, 0}; }
constexpr ChannelSpec cyan(int shift, Table t, int plane) {
  return {0, 0, shift, t, Decision::Single, plane, 0};
}
constexpr ChannelSpec magenta(int shift, Table t, int plane) {
  return {2, 1, shift, t, Decision::Single, plane, 0};
}
constexpr ChannelSpec yellow(int shift, Table t, int plane) {
  return {4, 2, shift, t, Decision::Single, plane, 0};
}
constexpr ChannelSpec black(int shift, Table t, int plane) {
  return {5, 3, shift, t, Decision::Single, plane, 0};
}
constexpr ChannelSpec lightCyan(int shift, Table t, int plane) {
  return {1, 4, shift, t, Decision::Single, plane, 0};
}
constexpr ChannelSpec lightMagenta(int shift, Table t, int plane) {
  return {3, 5, shift, t, Decision::Single, plane, 0};
}
constexpr ChannelSpec twoSizes(ChannelSpec c, int halfPlane, int fullPlane) {
  c.decision = Decision::TwoSizes;
  c.plane = halfPlane;
  c.fullPlane = fullPlane;
  return c;
}

enum class Input : uint8_t { Mono, FourInk, SixInk };

// Amounts of one pixel, in channel order.
//   Mono:    black
//   FourInk: C', M', Y', K
//   SixInk:  dark C, dark M, Y, light C, light M, K
template <Input kInput>
inline void decode(const uint8_t* px, const uint8_t* const* curves, uint8_t* amount) {
  if constexpr (kInput == Input::Mono) {
    amount[0] = px[0];
  } else if constexpr (kInput == Input::FourInk) {
    // K above C, M or Y would index below the tables: such differences are 0.
    const int k = px[3];
    amount[0] = static_cast<uint8_t>(px[0] > k ? px[0] - k : 0);
    amount[1] = static_cast<uint8_t>(px[1] > k ? px[1] - k : 0);
    amount[2] = static_cast<uint8_t>(px[2] > k ? px[2] - k : 0);
    amount[3] = static_cast<uint8_t>(k);
  } else {
    const int k = px[3];
    const int dc = curves[kDarkCyan][px[0]] - k;
    const int dm = curves[kDarkMagenta][px[1]] - k;
    const int y = curves[kYellow][px[2]] - k;
    amount[0] = static_cast<uint8_t>(dc > 0 ? dc : 0);
    amount[1] = static_cast<uint8_t>(dm > 0 ? dm : 0);
    amount[2] = static_cast<uint8_t>(y > 0 ? y : 0);
    amount[3] = curves[kLightCyan][px[0]];
    amount[4] = curves[kLightMagenta][px[1]];
    amount[5] = static_cast<uint8_t>(k);
  }
}

// ---- the variants --------------------------------------------------------------

struct M5 {
  static constexpr int kS = 4;
  static constexpr bool kDouble = true;
  static constexpr Input kInput = Input::Mono;
  static constexpr bool kJoint = false;
  static constexpr Table kJointTable = Table::A;
  static constexpr std::array<ChannelSpec, 1> kChannels = {mono(0, Table::A)};
};
struct M4 {
  static constexpr int kS = 2;
  static constexpr bool kDouble = false;
  static constexpr Input kInput = Input::Mono;
  static constexpr bool kJoint = false;
  static constexpr Table kJointTable = Table::E;
  static constexpr std::array<ChannelSpec, 1> kChannels = {mono(2, Table::E)};
};
struct F5a {
  static constexpr int kS = 4;
  static constexpr bool kDouble = true;
  static constexpr Input kInput = Input::FourInk;
  static constexpr bool kJoint = true;
  static constexpr Table kJointTable = Table::B;
  static constexpr std::array<ChannelSpec, 4> kChannels = {
      cyan(1, Table::B, 0), magenta(1, Table::B, 1), yellow(1, Table::B, 2),
      black(1, Table::B, 3)};
};
struct F5b {
  static constexpr int kS = 4;
  static constexpr bool kDouble = true;
  static constexpr Input kInput = Input::FourInk;
  static constexpr bool kJoint = true;
  static constexpr Table kJointTable = Table::B;
  static constexpr std::array<ChannelSpec, 4> kChannels = {
      cyan(1, Table::B, 0), magenta(1, Table::B, 1), yellow(1, Table::B, 2),
      black(0, Table::A, 3)};
};
struct F8 {
  static constexpr int kS = 8;
  static constexpr bool kDouble = false;
  static constexpr Input kInput = Input::FourInk;
  static constexpr bool kJoint = true;
  static constexpr Table kJointTable = Table::C;
  static constexpr std::array<ChannelSpec, 4> kChannels = {
      cyan(1, Table::C, 0), magenta(1, Table::C, 1), yellow(1, Table::C, 2),
      black(0, Table::D, 3)};
};
struct F4 {
  static constexpr int kS = 2;
  static constexpr bool kDouble = false;
  static constexpr Input kInput = Input::FourInk;
  static constexpr bool kJoint = true;
  static constexpr Table kJointTable = Table::F;
  static constexpr std::array<ChannelSpec, 4> kChannels = {
      cyan(3, Table::F, 0), magenta(3, Table::F, 1), yellow(3, Table::F, 2),
      black(2, Table::E, 3)};
};
struct S5 {
  static constexpr int kS = 4;
  static constexpr bool kDouble = true;
  static constexpr Input kInput = Input::SixInk;
  static constexpr bool kJoint = false;
  static constexpr Table kJointTable = Table::B;
  static constexpr std::array<ChannelSpec, 6> kChannels = {
      cyan(1, Table::B, 0),      magenta(1, Table::B, 1),      yellow(1, Table::B, 2),
      lightCyan(0, Table::A, 3), lightMagenta(0, Table::A, 4), black(0, Table::A, 5)};
};
struct S4 {
  static constexpr int kS = 2;
  static constexpr bool kDouble = false;
  static constexpr Input kInput = Input::SixInk;
  static constexpr bool kJoint = false;
  static constexpr Table kJointTable = Table::F;
  static constexpr std::array<ChannelSpec, 6> kChannels = {
      cyan(3, Table::F, 0),      magenta(3, Table::F, 1),      yellow(3, Table::F, 2),
      lightCyan(2, Table::E, 3), lightMagenta(2, Table::E, 4), black(2, Table::E, 5)};
};
struct S2 {
  static constexpr int kS = 1;
  static constexpr bool kDouble = false;
  static constexpr Input kInput = Input::SixInk;
  static constexpr bool kJoint = false;
  static constexpr Table kJointTable = Table::G;
  static constexpr std::array<ChannelSpec, 6> kChannels = {
      twoSizes(cyan(4, Table::G, 0), 0, 1),   twoSizes(magenta(4, Table::G, 0), 2, 3),
      twoSizes(yellow(4, Table::G, 0), 4, 5), lightCyan(4, Table::G, 6),
      lightMagenta(4, Table::G, 7),           black(4, Table::G, 8)};
};
struct S1 {
  static constexpr int kS = 1;
  static constexpr bool kDouble = false;
  static constexpr Input kInput = Input::SixInk;
  static constexpr bool kJoint = false;
  static constexpr Table kJointTable = Table::G;
  static constexpr std::array<ChannelSpec, 6> kChannels = {
      cyan(4, Table::G, 0),      magenta(4, Table::G, 1),      yellow(4, Table::G, 2),
      lightCyan(4, Table::G, 3), lightMagenta(4, Table::G, 4), black(4, Table::G, 5)};
};

// ---- one pass ------------------------------------------------------------------

// The joint cyan/magenta decision applies while both amounts are below this.
constexpr int kJointLimit = 48;

struct Channel {
  int32_t acc;
  int16_t* err;
  uint8_t* plane;
  uint8_t* fullPlane;
  const ToneRow* tones;
  // Per pixel:
  int32_t add;
  const Tone* tone;
  uint32_t bits;
  uint32_t fullBits;
};

// Error diffusion of e at position p: below to the position's own entry,
// behind to the entry of the neighbour already passed; the rest stays in acc.
template <bool kRight>
inline void diffuse(Channel& c, const Kernel& k, int32_t e, int p) {
  const Split s = split(k, e);
  c.err[p + 1] = static_cast<int16_t>(s.below);
  int16_t& passed = c.err[kRight ? p : p + 2];
  passed = static_cast<int16_t>(passed + s.behind);
  c.acc = e - s.below - s.behind;
}

template <bool kRight>
inline uint32_t singleStep(Channel& c, int p, const int32_t* noise) {
  const Tone& t = *c.tone;
  int32_t acc = c.acc + c.err[p + 1] + c.add;
  const int32_t dot = acc > t.limit + noise[t.noiseOffset];
  acc -= -dot & kDotValue;
  diffuse<kRight>(c, t.kernel, acc, p);
  return static_cast<uint32_t>(dot);
}

// Full dot above limit + 2032, else half dot above the limit.
template <bool kRight>
inline void twoSizeStep(Channel& c, int p, const int32_t* noise, uint32_t& half, uint32_t& full) {
  const Tone& t = *c.tone;
  int32_t acc = c.acc + c.err[p + 1] + c.add;
  const int32_t limit = t.limit + noise[t.noiseOffset];
  const int32_t isFull = acc > limit + kHalfDotValue;
  const int32_t isHalf = (acc > limit) & (isFull ^ 1);
  acc -= (-isFull & kDotValue) + (-isHalf & kHalfDotValue);
  diffuse<kRight>(c, t.kernel, acc, p);
  half = static_cast<uint32_t>(isHalf);
  full = static_cast<uint32_t>(isFull);
}

// One dot at most for cyan and magenta together: cyan when its accumulator is
// the larger and it has ink, else magenta when it has ink.
template <bool kRight>
inline void jointStep(Channel& cy, Channel& ma, const Tone& t, int32_t cyanInk, int32_t magentaInk,
                      int p, const int32_t* noise, uint32_t& cyanDot, uint32_t& magentaDot) {
  int32_t accC = cy.acc + cy.err[p + 1] + cy.add;
  int32_t accM = ma.acc + ma.err[p + 1] + ma.add;
  const int32_t fire = accC + accM > t.limit + noise[t.noiseOffset];
  const int32_t cyanFirst = (accM < accC) & cyanInk;
  const int32_t c = fire & cyanFirst;
  const int32_t m = fire & (cyanFirst ^ 1) & magentaInk;
  accC -= -c & kDotValue;
  accM -= -m & kDotValue;
  diffuse<kRight>(cy, t.kernel, accC, p);
  diffuse<kRight>(ma, t.kernel, accM, p);
  cyanDot = static_cast<uint32_t>(c);
  magentaDot = static_cast<uint32_t>(m);
}

// Sub-positions of one pixel in travel order; returns the advanced noise index.
template <class V, bool kRight, bool kJointPixel, std::size_t N>
inline uint32_t pixelPositions(std::array<Channel, N>& ch, int pix, uint32_t idx,
                               const int32_t* noise, const Tone* joint, int32_t cyanInk,
                               int32_t magentaInk) {
  constexpr int S = V::kS;
  for (int k = 0; k < S; ++k) {
    const int s = kRight ? k : S - 1 - k;
    const int p = pix * S + s;
    const int32_t* nz = noise + idx;
    std::size_t first = 0;
    if constexpr (kJointPixel) {
      uint32_t c = 0;
      uint32_t m = 0;
      jointStep<kRight>(ch[0], ch[1], *joint, cyanInk, magentaInk, p, nz, c, m);
      ch[0].bits |= c << (S - 1 - s);
      ch[1].bits |= m << (S - 1 - s);
      first = 2;
    }
    for (std::size_t i = first; i < N; ++i) {
      if (V::kChannels[i].decision == Decision::TwoSizes) {
        uint32_t half = 0;
        uint32_t full = 0;
        twoSizeStep<kRight>(ch[i], p, nz, half, full);
        ch[i].bits |= half << (S - 1 - s);
        ch[i].fullBits |= full << (S - 1 - s);
      } else {
        ch[i].bits |= singleStep<kRight>(ch[i], p, nz) << (S - 1 - s);
      }
    }
    idx = (idx + 1) & (kNoiseEntries - 1);
  }
  return idx;
}

template <class V, bool kRight>
void pass(DiffusionContext& ctx, const RowJob& job, uint32_t& noiseIndex) {
  constexpr int S = V::kS;
  constexpr std::size_t N = V::kChannels.size();
  constexpr int kBytes = V::kInput == Input::Mono ? 1 : 4;
  const int count = job.endPixel - job.firstPixel;
  if (count <= 0) return;

  std::array<Channel, N> ch{};
  for (std::size_t i = 0; i < N; ++i) {
    const ChannelSpec& spec = V::kChannels[i];
    ch[i].acc = ctx.accumulators[spec.accSlot];
    ch[i].err = ctx.errorRows[spec.errorRow];
    ch[i].plane = job.planes[spec.plane];
    ch[i].fullPlane = job.planes[spec.fullPlane];
    ch[i].tones = spec.decision == Decision::TwoSizes ? &twoSizeToneRow() : &toneRow(spec.table);
  }
  const ToneRow& jointTones = toneRow(V::kJointTable);
  const int32_t* noise = noiseTable().data();
  const uint8_t* const* curves = ctx.kcmCurves;
  uint32_t idx = noiseIndex;

  for (int n = 0; n < count; ++n) {
    const int pix = kRight ? job.firstPixel + n : job.endPixel - 1 - n;
    uint8_t amount[N];
    decode<V::kInput>(job.data + static_cast<std::ptrdiff_t>(pix) * kBytes, curves, amount);
    for (std::size_t i = 0; i < N; ++i) {
      ch[i].add = static_cast<int32_t>(amount[i]) << V::kChannels[i].weightShift;
      ch[i].tone = &(*ch[i].tones)[amount[i]];
      ch[i].bits = 0;
      ch[i].fullBits = 0;
    }
    if (V::kJoint && amount[0] < kJointLimit && amount[1] < kJointLimit) {
      idx = pixelPositions<V, kRight, V::kJoint>(ch, pix, idx, noise,
                                                 &jointTones[amount[0] + amount[1]],
                                                 amount[0] != 0, amount[1] != 0);
    } else {
      idx = pixelPositions<V, kRight, false>(ch, pix, idx, noise, nullptr, 0, 0);
    }
    // The pixel's S positions share one byte: OR them in at once.
    const int firstPos = pix * S;
    const int byte = firstPos >> 3;
    const int shift = 8 - S - (firstPos & 7);
    for (std::size_t i = 0; i < N; ++i) {
      ch[i].plane[byte] = static_cast<uint8_t>(ch[i].plane[byte] | (ch[i].bits << shift));
      if (V::kChannels[i].decision == Decision::TwoSizes) {
        ch[i].fullPlane[byte] =
            static_cast<uint8_t>(ch[i].fullPlane[byte] | (ch[i].fullBits << shift));
      }
    }
  }

  // Fold the edge guard back into the pass's last-reached edge.
  const int firstPos = job.firstPixel * S;
  const int lastPos = job.endPixel * S - 1;
  for (std::size_t i = 0; i < N; ++i) {
    int16_t* err = ch[i].err;
    const int guard = kRight ? firstPos : lastPos + 2;
    const int edge = kRight ? firstPos + 1 : lastPos + 1;
    err[edge] = static_cast<int16_t>(err[edge] + err[guard]);
    err[guard] = 0;
    ctx.accumulators[V::kChannels[i].accSlot] = ch[i].acc;
  }
  noiseIndex = idx;
}

template <class V>
void run(DiffusionContext& ctx, const RowJob& job, uint32_t& noiseIndex) {
  if constexpr (V::kDouble) {
    pass<V, true>(ctx, job, noiseIndex);
    pass<V, false>(ctx, job, noiseIndex);
  } else if (job.row & 1) {
    pass<V, true>(ctx, job, noiseIndex);
  } else {
    pass<V, false>(ctx, job, noiseIndex);
  }
}

using RowRoutine = void (*)(DiffusionContext&, const RowJob&, uint32_t&);

template <class V>
constexpr VariantInfo info(const char* name) {
  return {name, V::kS, V::kInput == Input::Mono ? 1 : 4,
          V::kChannels.size() == 1 ? 1
          : V::kChannels.size() == 4 ? 4
          : V::kChannels[0].decision == Decision::TwoSizes ? 9
                                                           : 6,
          V::kDouble};
}

struct VariantEntry {
  VariantInfo info;
  RowRoutine routine;
  RowRoutine rightwards;
  RowRoutine leftwards;
};

template <class V>
constexpr VariantEntry entry(const char* name) {
  return {info<V>(name), &run<V>, &pass<V, true>, &pass<V, false>};
}

const VariantEntry kVariants[] = {
    entry<M5>("M5"), entry<M4>("M4"), entry<F5a>("F5a"), entry<F5b>("F5b"), entry<F8>("F8"),
    entry<F4>("F4"), entry<S5>("S5"), entry<S4>("S4"), entry<S2>("S2"), entry<S1>("S1"),
};

}  // namespace

const VariantInfo& variantInfo(Variant v) { return kVariants[static_cast<int>(v)].info; }

bool selectVariant(int32_t inkCount, int32_t resolutionCode, int32_t bandRows, int32_t tableSet,
                   Variant& out) {
  if (inkCount == 1) {
    if (resolutionCode == 5) return out = Variant::M5, true;
    if (resolutionCode == 4) return out = Variant::M4, true;
    return false;
  }
  if (inkCount == 6) {
    switch (resolutionCode) {
      case 5: return out = Variant::S5, true;
      case 4: return out = Variant::S4, true;
      case 2: return out = Variant::S2, true;
      case 1: return out = Variant::S1, true;
      default: return false;
    }
  }
  if (resolutionCode == 5) {
    if (bandRows == 16) return out = Variant::F8, true;
    return out = tableSet != 0 ? Variant::F5b : Variant::F5a, true;
  }
  if (resolutionCode == 4) return out = Variant::F4, true;
  return false;
}

void diffuseRow(Variant v, DiffusionContext& context, const RowJob& job, uint32_t& noiseIndex) {
  kVariants[static_cast<int>(v)].routine(context, job, noiseIndex);
}

void diffusePass(Variant v, DiffusionContext& context, const RowJob& job, bool rightwards,
                 uint32_t& noiseIndex) {
  const VariantEntry& e = kVariants[static_cast<int>(v)];
  (rightwards ? e.rightwards : e.leftwards)(context, job, noiseIndex);
}

}  // namespace qul::halftone
