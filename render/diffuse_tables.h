// The halftoner's tuned data: the noise table, the seven threshold tables with
// their noise-scale tables and kernel maps, and the sixteen diffusion kernels,
// plus the per-amount look-up rows the diffusion loops read.
#pragma once

#include <array>
#include <cstdint>

namespace qul::render {

constexpr int kNoiseEntries = 1024;
constexpr int32_t kDotValue = 4080;      // 16 x 255: what one dot takes from the accumulator
constexpr int32_t kHalfDotValue = 2032;  // a small dot of the two-size channels
// A limit no accumulator reaches: used for amount 0, which never prints.
constexpr int32_t kNever = 1 << 30;

// 1024 entries, every value 1...256 four times, followed by the copies scaled
// by 2 and by 4: entry k * 1024 + i is noise[i] << k.
const std::array<int32_t, 3 * kNoiseEntries>& noiseTable();
// The unscaled noise followed by its first eight entries again: the entries
// idx ... idx + 7 (idx below 1024) are those of idx ... idx + 7 mod 1024.
const int32_t* noiseRun();

// The threshold tables with the noise-scale table and kernel map that go with
// each (T-a ... T-g of the tuning data).
enum class Table : uint8_t { A, B, C, D, E, F, G };
const std::array<int32_t, 256>& thresholds(Table t);
const std::array<uint8_t, 256>& noiseScales(Table t);   // all 0 for A...D
const std::array<uint8_t, 256>& kernelMap(Table t);     // kernel numbers 1...16

// A diffusion kernel as arithmetic shifts of the error e:
//   below  = (e >> below1) + ((e >> below2) & belowMask2)
//   behind = ((e >> behind1) & behindMask1) + ((e >> behind2) & behindMask2)
// The masks are 0 or -1 and switch the optional terms on.
struct Kernel {
  int32_t below1, below2, behind1, behind2;
  int32_t belowMask2, behindMask1, behindMask2;
};
const Kernel& kernel(int number);  // 1...16

struct Split {
  int32_t below;
  int32_t behind;
};
inline Split split(const Kernel& k, int32_t e) {
  return {(e >> k.below1) + ((e >> k.below2) & k.belowMask2),
          ((e >> k.behind1) & k.behindMask1) + ((e >> k.behind2) & k.behindMask2)};
}

// The same kernel in the form the diffusion loops use. With q = e >> 4 and
// r = e & 15 (so e = 16q + r, 0 <= r < 16): e >> 4 = q, e >> 3 = 2q + (r >> 3)
// and e >> 2 = 4q + (r >> 2). Every kernel is therefore exactly
//   below  = q * belowPer16  + belowRest[r]
//   behind = q * behindPer16 + behindRest[r]
// Both are computed in one 64-bit multiply-add, below in the low half and
// behind in the high half (the low half taken as signed, the high half then
// follows exactly).
struct FastKernel {
  int64_t per16;        // belowPer16 + (behindPer16 << 32)
  const int64_t* rest;  // 16 entries: belowRest[r] + (behindRest[r] << 32)
};
const FastKernel& fastKernel(int number);  // 1...16

inline Split split(const FastKernel& k, int32_t e) {
  const int64_t x = static_cast<int64_t>(e >> 4) * k.per16 + k.rest[e & 15];
  const auto below = static_cast<int32_t>(x);
  return {below, static_cast<int32_t>((x - below) >> 32)};
}

// What a channel needs for one amount: the dot limit before noise (kNever for
// amount 0), the offset of its noise copy in noiseTable() and its kernel.
struct Tone {
  int32_t limit;
  int32_t noiseOffset;
  FastKernel kernel;
};
using ToneRow = std::array<Tone, 256>;

// Indexed by the amount (or the sum C' + M' of the joint decision).
const ToneRow& toneRow(Table t);
// The dark channels of the two-dot-size variant: indexed by the amount, looked
// up in T-g at 2 x (amount mod 128).
const ToneRow& twoSizeToneRow();

// The same tone for the loops that decide four channels at once, one record
// per lane, loaded whole and transposed: the limit (kNever for amount 0), the
// noise multiplier (1, 2 or 4: noise[idx] x noiseMul is the scaled copy) and
// the kernel as byte masks (0 or 0xFF) over the shifted errors:
//   below  = (e>>2 & terms[0]) + (e>>3 & terms[1]) + (e>>4 & terms[2]) + (e>>4 & terms[3])
//   behind = (e>>2 & terms[4]) + (e>>3 & terms[5]) + (e>>4 & terms[6]) + (e>>4 & terms[7])
struct alignas(16) LaneTone {
  int32_t limit;
  int32_t noiseMul;
  uint8_t terms[8];
};
// The rows of all seven tables, one after the other: table t's row starts at
// t x 256, so that a pixel's four lanes index one array.
const LaneTone* laneTones();

// The same for loops that shift each lane by its own count: the kernel's two
// terms of below and of behind as shift counts, each switched on by its mask
// (0 or 0xFF; the first term of below is always there):
//   below  = (e >> shifts[0]) + (e >> shifts[1] & masks[1])
//   behind = (e >> shifts[2] & masks[2]) + (e >> shifts[3] & masks[3])
struct alignas(16) LaneShiftTone {
  int32_t limit;
  int32_t noiseMul;
  uint8_t shifts[4];
  uint8_t masks[4];
};
const LaneShiftTone* laneShiftTones();  // as laneTones()

}  // namespace qul::render
