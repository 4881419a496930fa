/*
 * Turns rows of pixel amounts into dot bit-planes by error diffusion, with one compile-time
 * description per printing variant (sub-positions per pixel, passes, input decoding, and each
 * channel's weight, tone table and output plane). `pass` splits a variant's channels into groups;
 * `passGroup` decodes each pixel, runs every sub-position through `singleStep`, `twoSizeStep` or
 * `jointStep`, and ORs the resulting bits into the planes. Error state is shared through
 * `DiffusionContext`: per-channel accumulators and error rows are loaded at the start of a group's
 * pass and stored back at its end, so rows and passes continue from each other. `kVariants` ties
 * each variant to its info and its pass routines, `passesOf` picks per-channel or lane loops, and
 * `runRow` orders the passes of a row.
 */
#include "render/diffuse_variants.h"

#include <array>
#include <type_traits>
#include <utility>

#include "render/diffuse_tables.h"
#include "render/diffuse_vector.h"
#include "render/kcm.h"

namespace qul::render {

namespace {

// ---- channel descriptions ----------------------------------------------------

enum class Decision : uint8_t { Single, TwoSizes };

// One channel's fixed parameters; `passGroup` reads them through `Group::spec` to find the
// accumulator, error row, tone row and planes the channel uses.
struct ChannelSpec {
  int accSlot;
  int errorRow;
  int weightShift;   // weight = 1 << weightShift
  Table table;
  Decision decision;
  int plane;
  // Only read for `TwoSizes` channels; for single-size channels the value 0 is loaded into
  // `fullPlane` but never written through.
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
// Sets a channel to two-size decisions; the `plane` passed to the base helper is replaced by
// `halfPlane`.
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
  // Mono input is one byte per pixel and its amount goes straight to the single black channel.
  if constexpr (kInput == Input::Mono) {
    amount[0] = px[0];
  } else if constexpr (kInput == Input::FourInk) {
    // K above C, M or Y would index below the tables: such differences are 0.
    const int k = px[3];
    // Clamping keeps each difference in 0..255, so it fits the `uint8_t` amount and indexes the
    // tone rows within range; e.g. C=40, K=90 gives 0 rather than -50.
    amount[0] = static_cast<uint8_t>(px[0] > k ? px[0] - k : 0);
    amount[1] = static_cast<uint8_t>(px[1] > k ? px[1] - k : 0);
    amount[2] = static_cast<uint8_t>(px[2] > k ? px[2] - k : 0);
    amount[3] = static_cast<uint8_t>(k);
  } else {
    const int k = px[3];
    // Dark inks and yellow are read through the curves and then reduced by K; the light inks below
    // take the curve value with no K removed.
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
  static constexpr std::size_t kGroupSize = 1;
  static constexpr int kS = 4;
  static constexpr bool kDouble = true;
  static constexpr Input kInput = Input::Mono;
  static constexpr bool kJoint = false;
  // Unused for decisions when `kJoint` is false, but `passGroup` looks up
  // `toneRow(V::kJointTable)` for every variant, so each variant must name a table.
  static constexpr Table kJointTable = Table::A;
  static constexpr std::array<ChannelSpec, 1> kChannels = {mono(0, Table::A)};
};
struct M4 {
  static constexpr std::size_t kGroupSize = 1;
  static constexpr int kS = 2;
  static constexpr bool kDouble = false;
  static constexpr Input kInput = Input::Mono;
  static constexpr bool kJoint = false;
  static constexpr Table kJointTable = Table::E;
  static constexpr std::array<ChannelSpec, 1> kChannels = {mono(2, Table::E)};
};
struct F5a {
  static constexpr std::size_t kGroupSize = 4;
  static constexpr int kS = 4;
  static constexpr bool kDouble = true;
  static constexpr Input kInput = Input::FourInk;
  static constexpr bool kJoint = true;
  static constexpr Table kJointTable = Table::B;
  static constexpr std::array<ChannelSpec, 4> kChannels = {
      cyan(1, Table::B, 0), magenta(1, Table::B, 1), yellow(1, Table::B, 2),
      black(1, Table::B, 3)};
};
// Differs from `F5a` only in black: weight 1 from table A instead of weight 2 from table B;
// `selectVariant` picks it when `tableSet` is nonzero.
struct F5b {
  static constexpr std::size_t kGroupSize = 4;
  static constexpr int kS = 4;
  static constexpr bool kDouble = true;
  static constexpr Input kInput = Input::FourInk;
  static constexpr bool kJoint = true;
  static constexpr Table kJointTable = Table::B;
  static constexpr std::array<ChannelSpec, 4> kChannels = {
      cyan(1, Table::B, 0), magenta(1, Table::B, 1), yellow(1, Table::B, 2),
      black(0, Table::A, 3)};
};
// Eight sub-positions per pixel fill a whole plane byte per pixel, so the OR shift in `passGroup`
// is always 0 here.
struct F8 {
  static constexpr std::size_t kGroupSize = 4;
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
  static constexpr std::size_t kGroupSize = 4;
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
  static constexpr std::size_t kGroupSize = 2;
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
  static constexpr std::size_t kGroupSize = 2;
  static constexpr int kS = 2;
  static constexpr bool kDouble = false;
  static constexpr Input kInput = Input::SixInk;
  static constexpr bool kJoint = false;
  static constexpr Table kJointTable = Table::F;
  static constexpr std::array<ChannelSpec, 6> kChannels = {
      cyan(3, Table::F, 0),      magenta(3, Table::F, 1),      yellow(3, Table::F, 2),
      lightCyan(2, Table::E, 3), lightMagenta(2, Table::E, 4), black(2, Table::E, 5)};
};
// Cyan, magenta and yellow each write half dots to one plane and full dots to the next (planes
// 0/1, 2/3, 4/5), and the light inks and black follow, so `info` reports nine planes.
struct S2 {
  static constexpr std::size_t kGroupSize = 2;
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
  static constexpr std::size_t kGroupSize = 2;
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

// The running state of one channel within a pass (kept small, so that the
// compiler can hold it in registers).
struct Channel {
  // Error carried forward within the channel; loaded from and saved back to `ctx.accumulators`, so
  // it continues across passes and rows.
  int32_t acc;
  int32_t pending;  // the entry of the position passed last, not yet stored
  int32_t add;      // weight x amount of the current pixel
  uint32_t bits;    // the current pixel's dots, first sub-position highest
  // Full-dot bits of a two-size channel, laid out like `bits`.
  uint32_t fullBits;
  const Tone* tone;  // the current pixel's tone
};

// Error diffusion of e at position p: below to the position's own entry,
// behind to the entry of the neighbour already passed; the rest stays in acc.
// The neighbour's entry is still held in pending (its below, not yet stored):
// it is completed and stored now, and this position's below becomes pending.
template <bool kRight>
inline void diffuse(Channel& c, int16_t* err, const FastKernel& k, int32_t e, int p) {
  // Error rows keep position p's entry at index p + 1, so the entry of the neighbour already
  // passed is at p going rightwards (position p - 1) and at p + 2 going leftwards (position p +
  // 1).
  const Split s = split(k, e);
  err[kRight ? p : p + 2] = static_cast<int16_t>(c.pending + s.behind);
  c.pending = s.below;
  // Whatever the kernel does not put below or behind stays with the channel and is added at the
  // next position.
  c.acc = e - s.below - s.behind;
}

template <bool kRight>
inline uint32_t singleStep(Channel& c, int16_t* err, int p, const int32_t* noise) {
  const Tone& t = *c.tone;
  // `err[p + 1]` still holds what the previous row left below this position; `diffuse` overwrites
  // it only one step later, so one row buffer carries error from row to row.
  const int32_t acc = c.acc + err[p + 1] + c.add;
  // Noise raises or lowers the threshold per position; all channels at one position read the same
  // noise entry.
  const bool dot = acc > t.limit + noise[t.noiseOffset];
  diffuse<kRight>(c, err, t.kernel, dot ? acc - kDotValue : acc, p);
  return dot;
}

// Full dot above limit + 2032, else half dot above the limit.
template <bool kRight>
inline void twoSizeStep(Channel& c, int16_t* err, int p, const int32_t* noise, uint32_t& half,
                        uint32_t& full) {
  const Tone& t = *c.tone;
  int32_t acc = c.acc + err[p + 1] + c.add;
  const int32_t limit = t.limit + noise[t.noiseOffset];
  // The flags are 0 or 1, so `-flag` is either all ones or zero and selects the value to subtract
  // without branching; a full dot removes `kDotValue`, a half dot `kHalfDotValue`, neither removes
  // nothing.
  const int32_t isFull = acc > limit + kHalfDotValue;
  const int32_t isHalf = (acc > limit) & (isFull ^ 1);
  acc -= (-isFull & kDotValue) + (-isHalf & kHalfDotValue);
  diffuse<kRight>(c, err, t.kernel, acc, p);
  half = static_cast<uint32_t>(isHalf);
  full = static_cast<uint32_t>(isFull);
}

// One dot at most for cyan and magenta together: cyan when its accumulator is
// the larger and it has ink, else magenta when it has ink.
template <bool kRight>
inline void jointStep(Channel& cy, int16_t* cyErr, Channel& ma, int16_t* maErr, const Tone& t,
                      int32_t cyanInk, int32_t magentaInk, int p, const int32_t* noise,
                      uint32_t& cyanDot, uint32_t& magentaDot) {
  int32_t accC = cy.acc + cyErr[p + 1] + cy.add;
  int32_t accM = ma.acc + maErr[p + 1] + ma.add;
  // The pair fires on the sum of both accumulators against the joint tone, whose kernel also
  // spreads both errors; the channels' own tones are not used on joint pixels.
  const int32_t fire = accC + accM > t.limit + noise[t.noiseOffset];
  const int32_t cyanFirst = (accM < accC) & cyanInk;
  const int32_t c = fire & cyanFirst;
  // When the pair fires but cyan is not chosen and magenta has no ink, no dot is printed and both
  // errors are kept.
  const int32_t m = fire & (cyanFirst ^ 1) & magentaInk;
  accC -= -c & kDotValue;
  accM -= -m & kDotValue;
  diffuse<kRight>(cy, cyErr, t.kernel, accC, p);
  diffuse<kRight>(ma, maErr, t.kernel, accM, p);
  cyanDot = static_cast<uint32_t>(c);
  magentaDot = static_cast<uint32_t>(m);
}

// Calls f(std::integral_constant<std::size_t, I>) for I = 0 ... N-1, so that
// every channel's code is specialised and its state can live in registers.
template <class F, std::size_t... I>
inline void unrolled(std::index_sequence<I...>, F&& f) {
  (f(std::integral_constant<std::size_t, I>{}), ...);
}
template <std::size_t N, class F>
inline void forEachChannel(F&& f) {
  unrolled(std::make_index_sequence<N>{}, f);
}

// The channels of a variant are independent apart from the joint cyan/magenta
// pair, so a pass may run over the row once per group of channels (kGroupSize
// of the variant), each group starting from the same noise index. Small groups
// keep few values live per loop; larger ones overlap more channels' chains.
// The sizes are chosen by measurement (diffuse_bench).
template <class V, std::size_t... I>
struct Group {
  // A group is a compile-time list of channel indices; `passGroups` builds them as consecutive
  // runs of `kGroupSize` starting at 0.
  static constexpr std::size_t kSize = sizeof...(I);
  static constexpr std::array<std::size_t, kSize> kIndex = {I...};
  // Joint decisions need cyan and magenta (channels 0 and 1) in the same group; since groups start
  // at multiples of the group size and `pass` asserts size >= 2 for joint variants, the first
  // group always holds both.
  static constexpr bool kJoint = V::kJoint && kSize >= 2 && kIndex[0] == 0 && kIndex[1] == 1;
  static constexpr const ChannelSpec& spec(std::size_t j) { return V::kChannels[kIndex[j]]; }
};

// Sub-positions of one pixel in travel order; returns the advanced noise index.
template <class V, class G, bool kRight, bool kJointPixel>
inline uint32_t pixelPositions(Channel* ch, int16_t* const* err, int pix, uint32_t idx,
                               const int32_t* noise, const Tone& joint, int32_t cyanInk,
                               int32_t magentaInk) {
  constexpr int S = V::kS;
  unrolled(std::make_index_sequence<S>{}, [&](auto k) {
    // Leftwards the sub-positions run from S - 1 down to 0, yet each bit is placed by s, so a
    // pixel's bit pattern does not depend on the travel direction.
    constexpr int s = kRight ? static_cast<int>(k) : S - 1 - static_cast<int>(k);
    const int p = pix * S + s;
    const int32_t* nz = noise + idx;
    if constexpr (kJointPixel) {
      uint32_t c = 0;
      uint32_t m = 0;
      jointStep<kRight>(ch[0], err[0], ch[1], err[1], joint, cyanInk, magentaInk, p, nz, c, m);
      // With S = 4, sub-position 0 lands in bit 3 and sub-position 3 in bit 0, so the first
      // sub-position is the highest bit.
      ch[0].bits |= c << (S - 1 - s);
      ch[1].bits |= m << (S - 1 - s);
    }
    {
      forEachChannel<G::kSize>([&](auto J) {
        constexpr std::size_t j = J;
        // Channels 0 and 1 were already decided by `jointStep` at this position and must not be
        // decided a second time.
        if constexpr (kJointPixel && j < 2) {
          return;
        } else if constexpr (G::spec(j).decision == Decision::TwoSizes) {
          uint32_t half = 0;
          uint32_t full = 0;
          twoSizeStep<kRight>(ch[j], err[j], p, nz, half, full);
          ch[j].bits |= half << (S - 1 - s);
          ch[j].fullBits |= full << (S - 1 - s);
        } else {
          ch[j].bits |= singleStep<kRight>(ch[j], err[j], p, nz) << (S - 1 - s);
        }
      });
    }
    // Each position uses one noise entry; the index wraps by masking with `kNoiseEntries - 1`.
    idx = (idx + 1) & (kNoiseEntries - 1);
  });
  return idx;
}

// One pass of one group of channels over the row.
template <class V, class G, bool kRight>
void passGroup(DiffusionContext& ctx, const RowJob& job, uint32_t noiseStart) {
  constexpr int S = V::kS;
  constexpr std::size_t N = G::kSize;
  // Must agree with `bytesPerPixel` in `info`: mono rows carry one byte per pixel, four- and
  // six-ink rows four.
  constexpr int kBytes = V::kInput == Input::Mono ? 1 : 4;
  const int count = job.endPixel - job.firstPixel;

  // Channel state is kept in a local array so the unrolled loops can hold it in registers; `bits`
  // and `fullBits` are cleared for every pixel.
  Channel ch[N]{};
  int16_t* err[N];
  uint8_t* plane[N];
  uint8_t* fullPlane[N];
  const ToneRow* tones[N];
  for (std::size_t j = 0; j < N; ++j) {
    const ChannelSpec& spec = G::spec(j);
    ch[j].acc = ctx.accumulators[spec.accSlot];
    err[j] = ctx.errorRows[spec.errorRow];
    plane[j] = job.planes[spec.plane];
    fullPlane[j] = job.planes[spec.fullPlane];
    // Two-size channels take their tones from `twoSizeToneRow` and ignore their `table` field.
    tones[j] = spec.decision == Decision::TwoSizes ? &twoSizeToneRow() : &toneRow(spec.table);
    // The first position's behind goes to the guard entry outside the pass.
    ch[j].pending = err[j][kRight ? job.firstPixel * S : job.endPixel * S + 1];
  }
  const ToneRow& jointTones = toneRow(V::kJointTable);
  const int32_t* noise = noiseTable().data();
  const uint8_t* const* curves = ctx.kcmCurves;
  uint32_t idx = noiseStart;

  for (int n = 0; n < count; ++n) {
    const int pix = kRight ? job.firstPixel + n : job.endPixel - 1 - n;
    uint8_t amount[V::kChannels.size()];
    decode<V::kInput>(job.data + static_cast<std::ptrdiff_t>(pix) * kBytes, curves, amount);
    forEachChannel<N>([&](auto J) {
      constexpr std::size_t j = J;
      const uint8_t a = amount[G::kIndex[j]];
      // Weight comes from a shift; e.g. F4 cyan with shift 3 and amount 200 adds 1600 per
      // position.
      ch[j].add = static_cast<int32_t>(a) << G::spec(j).weightShift;
      ch[j].tone = &(*tones[j])[a];
      ch[j].bits = 0;
      ch[j].fullBits = 0;
    });
    if constexpr (G::kJoint) {
      // Joint decisions only apply when both amounts are below `kJointLimit`; the joint tone is
      // then indexed by their sum, otherwise cyan and magenta are decided separately with their
      // own tones.
      if (amount[0] < kJointLimit && amount[1] < kJointLimit) {
        idx = pixelPositions<V, G, kRight, true>(ch, err, pix, idx, noise,
                                                 jointTones[amount[0] + amount[1]],
                                                 amount[0] != 0, amount[1] != 0);
      } else {
        idx = pixelPositions<V, G, kRight, false>(ch, err, pix, idx, noise, jointTones[0], 0, 0);
      }
    } else {
      idx = pixelPositions<V, G, kRight, false>(ch, err, pix, idx, noise, jointTones[0], 0, 0);
    }
    // The pixel's S positions share one byte: OR them in at once.
    const int firstPos = pix * S;
    // A pixel's S bits never straddle a byte because S divides 8. E.g. S = 4, pix = 2: firstPos 8,
    // byte 1, shift 4 (high nibble); pix = 3: firstPos 12, shift 0. With S = 2 and pix = 5:
    // firstPos 10, shift 4.
    const int byte = firstPos >> 3;
    const int shift = 8 - S - (firstPos & 7);
    forEachChannel<N>([&](auto J) {
      constexpr std::size_t j = J;
      // Bits are ORed in, so bits already set in the byte stay set; in double-pass variants both
      // passes add their dots to the same planes this way.
      plane[j][byte] = static_cast<uint8_t>(plane[j][byte] | (ch[j].bits << shift));
      if constexpr (G::spec(j).decision == Decision::TwoSizes) {
        fullPlane[j][byte] = static_cast<uint8_t>(fullPlane[j][byte] | (ch[j].fullBits << shift));
      }
    });
  }

  // Store the last position's entry, then fold the edge guard back in.
  const int firstPos = job.firstPixel * S;
  const int lastPos = job.endPixel * S - 1;
  for (std::size_t j = 0; j < N; ++j) {
    int16_t* row = err[j];
    // The last position's below was still pending and is stored now, in its own entry (index
    // lastPos + 1 rightwards, firstPos + 1 leftwards).
    row[kRight ? lastPos + 1 : firstPos + 1] = static_cast<int16_t>(ch[j].pending);
    // The guard entry sits just outside the row on the side where the pass started and has
    // collected the first position's behind share; that share is added to the first position's
    // entry and the guard is reset to 0 for the next pass.
    const int guard = kRight ? firstPos : lastPos + 2;
    const int edge = kRight ? firstPos + 1 : lastPos + 1;
    row[edge] = static_cast<int16_t>(row[edge] + row[guard]);
    row[guard] = 0;
    // Saving the accumulator lets the next pass or row continue this channel's error.
    ctx.accumulators[G::spec(j).accSlot] = ch[j].acc;
  }
}

template <class V, bool kRight, std::size_t kFirst, std::size_t... J>
void passGroupAt(DiffusionContext& ctx, const RowJob& job, uint32_t noiseStart,
                 std::index_sequence<J...>) {
  // Expands into the group of channels kFirst ... kFirst + K - 1.
  passGroup<V, Group<V, kFirst + J...>, kRight>(ctx, job, noiseStart);
}

template <class V, bool kRight, std::size_t... P>
void passGroups(DiffusionContext& ctx, const RowJob& job, uint32_t noiseStart,
                std::index_sequence<P...>) {
  // E.g. S5 with group size 2 runs three groups, {0,1}, {2,3} and {4,5}, each starting at the same
  // noise index and each updating only its own channels' state.
  constexpr std::size_t K = V::kGroupSize;
  (passGroupAt<V, kRight, P * K>(ctx, job, noiseStart, std::make_index_sequence<K>{}), ...);
}

template <class V, bool kRight>
void pass(DiffusionContext& ctx, const RowJob& job, uint32_t& noiseIndex) {
  constexpr std::size_t N = V::kChannels.size();
  // The channels must split evenly into groups; the second condition keeps a joint pair in one
  // group.
  static_assert(N % V::kGroupSize == 0 && (!V::kJoint || V::kGroupSize >= 2));
  const int count = job.endPixel - job.firstPixel;
  // An empty or reversed range leaves state and noise index untouched.
  if (count <= 0) return;
  passGroups<V, kRight>(ctx, job, noiseIndex, std::make_index_sequence<N / V::kGroupSize>{});
  // The groups do not return their noise index, so it is advanced here by the positions used: with
  // count 100 and S = 4 it moves by 400, modulo the table.
  noiseIndex = (noiseIndex + static_cast<uint32_t>(count * V::kS)) & (kNoiseEntries - 1);
}

// The lanes of a four-ink variant for the vector loops.
template <class V>
constexpr FourInkPlan fourInkPlan() {
  // Lane loops exist only for four-ink joint variants with 2, 4 or 8 sub-positions; `entry` gives
  // other variants null lane passes.
  static_assert(V::kInput == Input::FourInk && V::kJoint && V::kChannels.size() == 4);
  static_assert(V::kS == 2 || V::kS == 4 || V::kS == 8);
  FourInkPlan plan{};
  plan.subPositions = V::kS;
  plan.jointTable = V::kJointTable;
  for (std::size_t c = 0; c < 4; ++c) {
    const ChannelSpec& spec = V::kChannels[c];
    plan.tables[c] = spec.table;
    plan.weightShift[c] = spec.weightShift;
    plan.accSlot[c] = spec.accSlot;
    plan.errorRow[c] = spec.errorRow;
    plan.plane[c] = spec.plane;
  }
  return plan;
}

template <class V, bool kRight, LaneIsa kIsa>
void vectorPass(DiffusionContext& ctx, const RowJob& job, uint32_t& noiseIndex) {
  // Built at compile time from the same channel specs, so lane and per-channel loops use the same
  // tables, weights, slots and planes.
  static constexpr FourInkPlan kPlan = fourInkPlan<V>();
  const int count = job.endPixel - job.firstPixel;
  if (count <= 0) return;
  fourInkVectorPass(kPlan, ctx, job, kRight, noiseIndex, kIsa);
  // Advanced exactly as in `pass`, so both kinds of loop leave the same next noise index.
  noiseIndex = (noiseIndex + static_cast<uint32_t>(count * V::kS)) & (kNoiseEntries - 1);
}

using RowRoutine = void (*)(DiffusionContext&, const RowJob&, uint32_t&);

// A variant's passes in both directions, and its row built of them.
struct Passes {
  RowRoutine rightwards;
  RowRoutine leftwards;
};

template <class V>
constexpr Passes perChannelPasses() {
  return {&pass<V, true>, &pass<V, false>};
}

template <class V, LaneIsa kIsa>
constexpr Passes vectorPasses() {
  return {&vectorPass<V, true, kIsa>, &vectorPass<V, false, kIsa>};
}

// Double-pass variants run both directions over every row; single-pass variants go rightwards on
// odd rows and leftwards on even rows, as a serpentine.
void runRow(const Passes& p, bool doublePass, DiffusionContext& ctx, const RowJob& job,
            uint32_t& noiseIndex) {
  if (doublePass) {
    p.rightwards(ctx, job, noiseIndex);
    p.leftwards(ctx, job, noiseIndex);
  } else if (job.row & 1) {
    p.rightwards(ctx, job, noiseIndex);
  } else {
    p.leftwards(ctx, job, noiseIndex);
  }
}

template <class V>
constexpr VariantInfo info(const char* name) {
  // Fields in order: name, sub-positions, bytes per pixel, planes (1, 4, 9 for two-size six-ink,
  // else 6) and double pass.
  return {name, V::kS, V::kInput == Input::Mono ? 1 : 4,
          V::kChannels.size() == 1 ? 1
          : V::kChannels.size() == 4 ? 4
          : V::kChannels[0].decision == Decision::TwoSizes ? 9
                                                           : 6,
          V::kDouble};
}

struct VariantEntry {
  VariantInfo info;
  Passes perChannel;
  Passes sse2;  // null where the variant has no lane loops
  Passes avx2;
};

template <class V>
constexpr VariantEntry entry(const char* name) {
  if constexpr (V::kInput == Input::FourInk) {
    return {info<V>(name), perChannelPasses<V>(), vectorPasses<V, LaneIsa::Sse2>(),
            vectorPasses<V, LaneIsa::Avx2>()};
  } else {
    return {info<V>(name), perChannelPasses<V>(), {nullptr, nullptr}, {nullptr, nullptr}};
  }
}

// `variantInfo` and `passesOf` index this array by `static_cast<int>(v)`, so entry i must be the
// variant whose value is i.
const VariantEntry kVariants[] = {
    entry<M5>("M5"), entry<M4>("M4"), entry<F5a>("F5a"), entry<F5b>("F5b"), entry<F8>("F8"),
    entry<F4>("F4"), entry<S5>("S5"), entry<S4>("S4"), entry<S2>("S2"), entry<S1>("S1"),
};

// Falls back to per-channel loops when the variant has no lane loops or they are asked for; AVX2
// only for `Loops::Fastest` where available, then SSE2 where available, and otherwise per-channel.
const Passes& passesOf(Variant v, Loops loops) {
  const VariantEntry& e = kVariants[static_cast<int>(v)];
  if (e.sse2.rightwards == nullptr || loops == Loops::PerChannel) return e.perChannel;
  if (loops == Loops::Fastest && laneLoopsAvailable(LaneIsa::Avx2)) return e.avx2;
  if (laneLoopsAvailable(LaneIsa::Sse2)) return e.sse2;
  return e.perChannel;
}

}  // namespace

// The returned reference is to static storage and stays valid for the program's lifetime.
const VariantInfo& variantInfo(Variant v) { return kVariants[static_cast<int>(v)].info; }

// Writes `out` only on success and returns false for unsupported combinations. Any ink count other
// than 1 or 6 is treated as four-ink; e.g. 4 inks, code 5, 1 band row, table set 2 gives F5b,
// while 16 band rows give F8 whatever the table set.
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

// Runs every pass the row needs, in the order `runRow` sets, and advances `noiseIndex` past all
// positions used.
void diffuseRow(Variant v, DiffusionContext& context, const RowJob& job, uint32_t& noiseIndex,
                Loops loops) {
  runRow(passesOf(v, loops), variantInfo(v).doublePass, context, job, noiseIndex);
}

// Runs one direction only, whether or not the variant is double-pass; the caller chooses the
// order.
void diffusePass(Variant v, DiffusionContext& context, const RowJob& job, bool rightwards,
                 uint32_t& noiseIndex, Loops loops) {
  const Passes& p = passesOf(v, loops);
  (rightwards ? p.rightwards : p.leftwards)(context, job, noiseIndex);
}

// True when the selected loops are lane loops rather than the per-channel ones; references are
// compared, so the same entry means no own loops.
bool hasOwnLoops(Variant v, Loops loops) {
  return &passesOf(v, loops) != &passesOf(v, Loops::PerChannel);
}

}  // namespace qul::render
