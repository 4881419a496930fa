/*
 * Counts set bits in row bytes and folds per-plane dot counters into six reported values.
 * countDots takes eight bytes at a time through memcpy and a branch-free bit count, then finishes
 * the tail with a table built at compile time. report rewrites the counters in place, so a second
 * call without reset folds values that are already folded.
 */
#include "render/ink_usage.h"
#include "render/print_mode.h"

#include <cstring>

namespace qul::render {

namespace {

inline int popcount64(uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ULL);
  v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
  return static_cast<int>((((v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL) * 0x0101010101010101ULL) >> 56);
}

// Dots per byte value.
struct BitCounts {
  uint8_t n[256];
};
constexpr BitCounts makeBitCounts() {
  BitCounts t{};
  for (int v = 0; v < 256; ++v) t.n[v] = static_cast<uint8_t>((v & 1) + ((v >> 1) & 1) + ((v >> 2) & 1) + ((v >> 3) & 1) +
                                                                 ((v >> 4) & 1) + ((v >> 5) & 1) + ((v >> 6) & 1) + ((v >> 7) & 1));
  return t;
}
constexpr BitCounts kBitCounts = makeBitCounts();

}  // namespace

void InkUsage::report(int mode, int32_t* out) {
  auto& c = counters_;
  if (mode == kModeColourTwoPlanes || mode == kModeColourBlackTwoPlanes || mode == kModeColourPhotoTwoPlanes) {
    // In the three two-planes modes, counters 0+1, 2+3 and 4+5 become slots 0 to 2, and counter 6
    // moves to slot 3; other modes copy through unchanged.
    c[0] = c[0] + c[1];
    c[1] = c[2] + c[3];
    c[2] = c[4] + c[5];
    c[3] = c[6];
    if (mode == kModeColourPhotoTwoPlanes) {
      c[4] = c[7];
      c[5] = c[8];
    }
  }
  for (int i = 0; i < 6; ++i) out[i] = c[i];
}

int64_t countDots(const uint8_t* bytes, int n) {
  int64_t total = 0;
  int i = 0;
  // memcpy removes any alignment need on bytes; n of zero or less returns 0.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    total += popcount64(w);
  }
  for (; i < n; ++i) total += kBitCounts.n[bytes[i]];
  return total;
}

}  // namespace qul::render
