#include "render/ink_usage.h"

#include <bit>
#include <cstring>

namespace qul::render {

void InkUsage::report(int mode, int32_t* out) {
  auto& c = counters_;
  if (mode == 13 || mode == 14 || mode == 20) {
    c[0] = c[0] + c[1];
    c[1] = c[2] + c[3];
    c[2] = c[4] + c[5];
    c[3] = c[6];
    if (mode == 20) {
      c[4] = c[7];
      c[5] = c[8];
    }
  }
  for (int i = 0; i < 6; ++i) out[i] = c[i];
}

int64_t countDots(const uint8_t* bytes, int n) {
  int64_t total = 0;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    total += std::popcount(w);
  }
  for (; i < n; ++i) total += std::popcount(static_cast<unsigned>(bytes[i]));
  return total;
}

}  // namespace qul::render
