// Dot counters per ink plane, folded for the two-planes modes when read.
#pragma once

#include <array>
#include <cstdint>

namespace qul::render {

class InkUsage {
 public:
  static constexpr int kCounters = 13;
  void reset() { counters_.fill(0); }
  void add(int plane, int64_t dots) {
    if (plane >= 0 && plane < kCounters) counters_[plane] += static_cast<int32_t>(dots);
  }
  // Folds the counters in place for the page's mode and copies the first six.
  void report(int mode, int32_t* out);
  const std::array<int32_t, kCounters>& counters() const { return counters_; }

 private:
  std::array<int32_t, kCounters> counters_{};
};

// Number of set bits in n bytes.
int64_t countDots(const uint8_t* bytes, int n);

}  // namespace qul::render
