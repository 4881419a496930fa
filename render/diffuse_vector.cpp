#include "render/diffuse_vector.h"

#include <array>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qul::render {

#if defined(__SSE2__)

namespace {

// A dot mask of four lanes (bit c = lane c) as the bit of one output position
// in each of four bytes: bit 7 of byte c for lane c, shifted right by the
// position's place in its byte.
constexpr std::array<uint32_t, 16> buildSpread() {
  std::array<uint32_t, 16> s{};
  for (uint32_t m = 0; m < 16; ++m) {
    for (uint32_t c = 0; c < 4; ++c) {
      if (m & (1u << c)) s[m] |= 0x80u << (8 * c);
    }
  }
  return s;
}
constexpr std::array<uint32_t, 16> kSpread = buildSpread();

// Loads S consecutive error entries (S = 2, 4 or 8).
template <int S>
inline __m128i loadEntries(const int16_t* p) {
  if constexpr (S == 2) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return _mm_cvtsi32_si128(v);
  } else if constexpr (S == 4) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  } else {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
}

// Entries at..at+S-1 of the four rows, as S vectors of four lanes (one per
// row), sign-extended to 32 bits.
template <int S>
inline void loadErrors(int16_t* const* rows, int at, __m128i (&out)[S]) {
  const __m128i r0 = loadEntries<S>(rows[0] + at);
  const __m128i r1 = loadEntries<S>(rows[1] + at);
  const __m128i r2 = loadEntries<S>(rows[2] + at);
  const __m128i r3 = loadEntries<S>(rows[3] + at);
  // Each quad holds two positions of four 16-bit lanes.
  __m128i quads[4];
  const __m128i lo01 = _mm_unpacklo_epi16(r0, r1);
  const __m128i lo23 = _mm_unpacklo_epi16(r2, r3);
  quads[0] = _mm_unpacklo_epi32(lo01, lo23);
  if constexpr (S >= 4) quads[1] = _mm_unpackhi_epi32(lo01, lo23);
  if constexpr (S == 8) {
    const __m128i hi01 = _mm_unpackhi_epi16(r0, r1);
    const __m128i hi23 = _mm_unpackhi_epi16(r2, r3);
    quads[2] = _mm_unpacklo_epi32(hi01, hi23);
    quads[3] = _mm_unpackhi_epi32(hi01, hi23);
  }
  for (int q = 0; q < S / 2; ++q) {
    out[2 * q] = _mm_srai_epi32(_mm_unpacklo_epi16(quads[q], quads[q]), 16);
    out[2 * q + 1] = _mm_srai_epi32(_mm_unpackhi_epi16(quads[q], quads[q]), 16);
  }
}

// The low 16 bits of each lane, as a 16-bit store keeps them.
inline __m128i wrap16(__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); }

inline void store32(int16_t* p, __m128i v) {
  const int32_t x = _mm_cvtsi128_si32(v);
  std::memcpy(p, &x, sizeof x);
}

// Stores S vectors of four lanes as entries at..at+S-1 of the four rows,
// truncated to 16 bits.
template <int S>
inline void storeErrors(int16_t* const* rows, int at, const __m128i (&v)[S]) {
  // pairs[q]: positions 2q and 2q + 1, lanes 0...3 each, 16 bits.
  __m128i pairs[S / 2];
  for (int q = 0; q < S / 2; ++q) pairs[q] = _mm_packs_epi32(wrap16(v[2 * q]), wrap16(v[2 * q + 1]));
  if constexpr (S == 2) {
    const __m128i t = _mm_unpacklo_epi16(pairs[0], _mm_srli_si128(pairs[0], 8));
    store32(rows[0] + at, t);
    store32(rows[1] + at, _mm_srli_si128(t, 4));
    store32(rows[2] + at, _mm_srli_si128(t, 8));
    store32(rows[3] + at, _mm_srli_si128(t, 12));
  } else if constexpr (S == 4) {
    const __m128i a = _mm_unpacklo_epi16(pairs[0], pairs[1]);
    const __m128i b = _mm_unpackhi_epi16(pairs[0], pairs[1]);
    const __m128i r01 = _mm_unpacklo_epi16(a, b);
    const __m128i r23 = _mm_unpackhi_epi16(a, b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[0] + at), r01);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[1] + at), _mm_srli_si128(r01, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[2] + at), r23);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[3] + at), _mm_srli_si128(r23, 8));
  } else {
    const __m128i a = _mm_unpacklo_epi16(pairs[0], pairs[1]);
    const __m128i b = _mm_unpackhi_epi16(pairs[0], pairs[1]);
    const __m128i c = _mm_unpacklo_epi16(pairs[2], pairs[3]);
    const __m128i d = _mm_unpackhi_epi16(pairs[2], pairs[3]);
    const __m128i abLo = _mm_unpacklo_epi16(a, b);
    const __m128i abHi = _mm_unpackhi_epi16(a, b);
    const __m128i cdLo = _mm_unpacklo_epi16(c, d);
    const __m128i cdHi = _mm_unpackhi_epi16(c, d);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[0] + at), _mm_unpacklo_epi64(abLo, cdLo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[1] + at), _mm_unpackhi_epi64(abLo, cdLo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[2] + at), _mm_unpacklo_epi64(abHi, cdHi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[3] + at), _mm_unpackhi_epi64(abHi, cdHi));
  }
}

// The tones of one pixel's four lanes.
struct PixelTone {
  __m128i limit;
  __m128i noiseMul;
  __m128i below[4];
  __m128i behind[4];
};

// Byte j of each lane as a lane mask.
template <int J>
inline __m128i byteMask(__m128i v) {
  if constexpr (J == 3) {
    return _mm_srai_epi32(v, 24);
  } else {
    return _mm_srai_epi32(_mm_slli_epi32(v, 24 - 8 * J), 24);
  }
}

inline void loadTones(const LaneTone* t0, const LaneTone* t1, const LaneTone* t2,
                      const LaneTone* t3, PixelTone& out) {
  const __m128i r0 = _mm_load_si128(reinterpret_cast<const __m128i*>(t0));
  const __m128i r1 = _mm_load_si128(reinterpret_cast<const __m128i*>(t1));
  const __m128i r2 = _mm_load_si128(reinterpret_cast<const __m128i*>(t2));
  const __m128i r3 = _mm_load_si128(reinterpret_cast<const __m128i*>(t3));
  const __m128i x0 = _mm_unpacklo_epi32(r0, r1);
  const __m128i x1 = _mm_unpacklo_epi32(r2, r3);
  const __m128i y0 = _mm_unpackhi_epi32(r0, r1);
  const __m128i y1 = _mm_unpackhi_epi32(r2, r3);
  out.limit = _mm_unpacklo_epi64(x0, x1);
  out.noiseMul = _mm_unpackhi_epi64(x0, x1);
  const __m128i lo = _mm_unpacklo_epi64(y0, y1);
  const __m128i hi = _mm_unpackhi_epi64(y0, y1);
  out.below[0] = byteMask<0>(lo);
  out.below[1] = byteMask<1>(lo);
  out.below[2] = byteMask<2>(lo);
  out.below[3] = byteMask<3>(lo);
  out.behind[0] = byteMask<0>(hi);
  out.behind[1] = byteMask<1>(hi);
  out.behind[2] = byteMask<2>(hi);
  out.behind[3] = byteMask<3>(hi);
}

inline __m128i terms(__m128i s2, __m128i s3, __m128i s4, const __m128i (&m)[4]) {
  return _mm_add_epi32(_mm_add_epi32(_mm_and_si128(s2, m[0]), _mm_and_si128(s3, m[1])),
                       _mm_add_epi32(_mm_and_si128(s4, m[2]), _mm_and_si128(s4, m[3])));
}

inline int32_t lane(__m128i v, int i) {
  alignas(16) int32_t x[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(x), v);
  return x[i];
}

// The per-pixel masks of the joint cyan/magenta decision (lanes 0 and 1).
struct JointMasks {
  __m128i joint;   // lanes 0 and 1 set while the pixel is decided jointly
  __m128i vetoOr;  // lane 1 set while jointly decided and magenta has no ink
  __m128i cyanInk; // all lanes set while cyan has ink
};

template <int S, bool kRight>
void pass(const FourInkPlan& plan, DiffusionContext& ctx, const RowJob& job, uint32_t noiseStart) {
  int16_t* rows[4];
  uint8_t* planes[4];
  const LaneTone* tones[4];
  for (int c = 0; c < 4; ++c) {
    rows[c] = ctx.errorRows[plan.errorRow[c]];
    planes[c] = job.planes[plan.plane[c]];
    tones[c] = laneToneRow(plan.tables[c]).data();
  }
  const LaneTone* jointTones = laneToneRow(plan.jointTable).data();
  const __m128i weights = _mm_setr_epi32(1 << plan.weightShift[0], 1 << plan.weightShift[1],
                                         1 << plan.weightShift[2], 1 << plan.weightShift[3]);
  const __m128i dotValue = _mm_set1_epi32(kDotValue);
  const __m128i lanes01 = _mm_setr_epi32(-1, -1, 0, 0);
  const __m128i lane1 = _mm_setr_epi32(0, -1, 0, 0);
  const __m128i lane0 = _mm_setr_epi32(-1, 0, 0, 0);
  const int32_t* noise = noiseTable().data();

  const int firstPos = job.firstPixel * S;
  const int lastPos = job.endPixel * S - 1;
  const int guard = kRight ? firstPos : lastPos + 2;
  __m128i acc = _mm_setr_epi32(ctx.accumulators[plan.accSlot[0]], ctx.accumulators[plan.accSlot[1]],
                               ctx.accumulators[plan.accSlot[2]], ctx.accumulators[plan.accSlot[3]]);
  // The entry of the position passed last, not yet stored; the first
  // position's behind goes to the guard entry outside the pass.
  __m128i pending = _mm_setr_epi32(rows[0][guard], rows[1][guard], rows[2][guard], rows[3][guard]);

  uint32_t idx = noiseStart;
  const int count = job.endPixel - job.firstPixel;
  int byte = ((kRight ? job.firstPixel : job.endPixel - 1) * S) >> 3;
  uint32_t bits = 0;  // the dots of byte, byte c of bits for lane c
  const auto flush = [&] {
    for (int c = 0; c < 4; ++c) planes[c][byte] = static_cast<uint8_t>(planes[c][byte] | (bits >> (8 * c)));
  };

  for (int n = 0; n < count; ++n) {
    const int pix = kRight ? job.firstPixel + n : job.endPixel - 1 - n;
    const uint8_t* px = job.data + static_cast<std::ptrdiff_t>(pix) * 4;
    const int k = px[3];
    // K above C, M or Y would index below the tables: such differences are 0.
    const int a0 = px[0] > k ? px[0] - k : 0;
    const int a1 = px[1] > k ? px[1] - k : 0;
    const int a2 = px[2] > k ? px[2] - k : 0;
    const int joint = (a0 < kJointLimit) & (a1 < kJointLimit);
    const LaneTone* jt = jointTones + (a0 + a1);
    PixelTone tone;
    loadTones(joint ? jt : tones[0] + a0, joint ? jt : tones[1] + a1, tones[2] + a2, tones[3] + k,
              tone);
    const __m128i add = _mm_mullo_epi16(_mm_setr_epi32(a0, a1, a2, k), weights);
    JointMasks jm;
    jm.joint = _mm_and_si128(_mm_set1_epi32(-joint), lanes01);
    jm.vetoOr = _mm_and_si128(_mm_set1_epi32(-(joint & (a1 == 0))), lane1);
    jm.cyanInk = _mm_set1_epi32(-(a0 != 0));

    __m128i in[S];
    loadErrors<S>(rows, pix * S + 1, in);
    for (int s = 0; s < S; ++s) in[s] = _mm_add_epi32(in[s], add);
    __m128i out[S];
    uint32_t pixelBits = 0;
    for (int step = 0; step < S; ++step) {
      const int s = kRight ? step : S - 1 - step;
      const __m128i nz = _mm_set1_epi32(noise[idx]);
      idx = (idx + 1) & (kNoiseEntries - 1);
      const __m128i limit = _mm_add_epi32(tone.limit, _mm_mullo_epi16(nz, tone.noiseMul));
      const __m128i a = _mm_add_epi32(acc, in[s]);
      // Jointly decided lanes compare accC + accM; the dot goes to cyan when
      // its accumulator is the larger and it has ink, else to magenta when it
      // has ink.
      const __m128i swapped = _mm_shuffle_epi32(a, _MM_SHUFFLE(2, 3, 0, 1));
      const __m128i fire = _mm_cmpgt_epi32(_mm_add_epi32(a, _mm_and_si128(swapped, jm.joint)), limit);
      const __m128i cyanFirst =
          _mm_shuffle_epi32(_mm_and_si128(_mm_cmpgt_epi32(a, swapped), jm.cyanInk), _MM_SHUFFLE(3, 2, 0, 0));
      const __m128i veto =
          _mm_or_si128(_mm_and_si128(jm.joint, _mm_xor_si128(cyanFirst, lane0)), jm.vetoOr);
      const __m128i dot = _mm_andnot_si128(veto, fire);
      const __m128i e = _mm_sub_epi32(a, _mm_and_si128(dot, dotValue));
      const __m128i s2 = _mm_srai_epi32(e, 2);
      const __m128i s3 = _mm_srai_epi32(e, 3);
      const __m128i s4 = _mm_srai_epi32(e, 4);
      const __m128i below = terms(s2, s3, s4, tone.below);
      const __m128i behind = terms(s2, s3, s4, tone.behind);
      out[s] = _mm_add_epi32(pending, behind);
      pending = below;
      acc = _mm_sub_epi32(e, _mm_add_epi32(below, behind));
      const int p = pix * S + s;
      pixelBits |= kSpread[static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(dot)))] >> (p & 7);
    }
    // Moving right, position p completes entry p; moving left, entry p + 2.
    storeErrors<S>(rows, kRight ? pix * S : pix * S + 2, out);
    const int b = (pix * S) >> 3;
    if (b != byte) {
      flush();
      byte = b;
      bits = 0;
    }
    bits |= pixelBits;
  }
  flush();

  // Store the last position's entry, then fold the edge guard back in.
  const int last = kRight ? lastPos + 1 : firstPos + 1;
  const int edge = kRight ? firstPos + 1 : lastPos + 1;
  for (int c = 0; c < 4; ++c) {
    int16_t* row = rows[c];
    row[last] = static_cast<int16_t>(lane(pending, c));
    row[edge] = static_cast<int16_t>(row[edge] + row[guard]);
    row[guard] = 0;
    ctx.accumulators[plan.accSlot[c]] = lane(acc, c);
  }
}

using PassRoutine = void (*)(const FourInkPlan&, DiffusionContext&, const RowJob&, uint32_t);

template <int S>
PassRoutine routineFor(bool rightwards) {
  return rightwards ? &pass<S, true> : &pass<S, false>;
}

}  // namespace

bool fourInkVectorLoops() { return true; }

void fourInkVectorPass(const FourInkPlan& plan, DiffusionContext& ctx, const RowJob& job,
                       bool rightwards, uint32_t noiseStart) {
  switch (plan.subPositions) {
    case 2: return routineFor<2>(rightwards)(plan, ctx, job, noiseStart);
    case 4: return routineFor<4>(rightwards)(plan, ctx, job, noiseStart);
    case 8: return routineFor<8>(rightwards)(plan, ctx, job, noiseStart);
    default: return;
  }
}

#else  // no SSE2: the per-channel loops run instead

bool fourInkVectorLoops() { return false; }

void fourInkVectorPass(const FourInkPlan&, DiffusionContext&, const RowJob&, bool, uint32_t) {}

#endif

}  // namespace qul::render
