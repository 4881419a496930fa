// libFuzzer target for the halftoner's exports: a page set-up (ink count,
// resolution, band rows, table set) and a few rows with arbitrary start, end,
// output offset, width, row number and ink amounts. Every call either is
// refused (null) or stays inside its buffers; and the fast loops the exports
// run agree bit for bit with the per-channel loops (and with the SSE2 lanes)
// on the output, the accumulators and the error rows.
//
// Build and run for one minute:
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
//       -DQUL_FUZZ=ON -DQUL_SANITIZE=ON -DQUL_TESTS=OFF
//   cmake --build build/fuzz -j2 --target diffuse_fuzzer
//   build/fuzz/bin/diffuse_fuzzer -max_total_time=60 -rss_limit_mb=2048 -max_len=4096 -len_control=0
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "render/diffuse.h"
#include "render/diffuse_variants.h"

using namespace qul::render;

namespace {

// Reads the input front to back; past its end every read gives 0.
class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  bool empty() const { return at_ >= size_; }
  // A number near the edges that matter: small, a multiple of four, negative
  // or near the ends of the 32-bit range.
  int32_t number() {
    const uint8_t kind = byte();
    const int32_t v = u16();
    switch (kind % 4) {
      case 0: return v % 1024;
      case 1: return v * 4;
      case 2: return -v;
      default: return kind & 4 ? INT32_MAX - v : INT32_MIN + v;
    }
  }
  // What is left, repeated to fill n bytes (zeros for an empty input).
  void fill(uint8_t* out, std::size_t n) {
    const std::size_t left = size_ - at_;
    for (std::size_t i = 0; i < n; ++i) out[i] = left == 0 ? 0 : data_[at_ + i % left];
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Everything a row leaves behind that the next row or the caller sees.
bool sameState(const DiffusionContext* a, const DiffusionContext* b) {
  if (std::memcmp(a->accumulators, b->accumulators, sizeof a->accumulators) != 0) return false;
  for (int r = 0; r < kChannelSlots; ++r) {
    if (std::memcmp(a->errorRows[r], b->errorRows[r], kErrorRowBytes) != 0) return false;
  }
  return std::memcmp(a->output, b->output, kOutputBytes) == 0;
}

// Rows never read more than the largest accepted end: one byte per pixel at
// one position per pixel within the error rows.
constexpr std::size_t kDataCap = 4 * kErrorEntries;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
  Input in(bytes, size);
  constexpr int32_t kInkCounts[] = {1, 4, 6, 3, 0};
  constexpr int32_t kBandRows[] = {1, 16, 2, 0, -1, 100000};
  const int32_t inkCount = kInkCounts[in.byte() % 5];
  const int32_t resolutionCode = in.byte() % 7;
  const int32_t bandRows = kBandRows[in.byte() % 6];
  const int32_t tableSet = static_cast<int8_t>(in.byte());

  // The exports' own loops, and each other set of loops beside them.
  const Loops kOthers[] = {Loops::PerChannel, Loops::Lanes128};
  DiffusionContext* fast = qnDiffuseStartDoc();
  DiffusionContext* others[2] = {qnDiffuseStartDoc(), qnDiffuseStartDoc()};
  if (fast == nullptr || others[0] == nullptr || others[1] == nullptr) std::abort();
  const int32_t started = qnDiffuseStartPage(fast, inkCount, tableSet, resolutionCode, bandRows);
  for (DiffusionContext* o : others) {
    if (qnDiffuseStartPage(o, inkCount, tableSet, resolutionCode, bandRows) != started) std::abort();
  }

  Variant variant{};
  const bool hasVariant = selectVariant(inkCount, resolutionCode, bandRows, tableSet, variant);
  std::vector<uint8_t> data;
  for (int r = 0; started == 1 && r < 6 && !in.empty(); ++r) {
    const int32_t row = static_cast<int16_t>(in.u16());
    const int32_t start = in.number();
    const int32_t end = in.number();
    const int32_t outOffset = in.number();
    const int32_t width = in.number();
    data.assign(end > 0 ? std::min<std::size_t>(static_cast<std::size_t>(end), kDataCap) : 1, 0);
    in.fill(data.data(), data.size());

    const uint8_t* out = qnDiffuse(row, start, end, data.data(), outOffset, width, fast);
    if (!hasVariant && out != nullptr) std::abort();
    for (int i = 0; i < 2; ++i) {
      if (!hasVariant || !hasOwnLoops(variant, Loops::Fastest)) break;
      if (kOthers[i] == Loops::Lanes128 && !hasOwnLoops(variant, Loops::Lanes128)) break;
      const uint8_t* o =
          diffuseRowWith(kOthers[i], row, start, end, data.data(), outOffset, width, others[i]);
      if ((o == nullptr) != (out == nullptr)) std::abort();
      if (out != nullptr && !sameState(fast, others[i])) std::abort();
    }
  }
  if (qnDiffuse(0, 0, 4, bytes, 0, 64, nullptr) != nullptr) std::abort();
  qnDiffuseEndPage(fast);
  qnDiffuseEndDoc(fast);
  for (DiffusionContext* o : others) qnDiffuseEndDoc(o);
  return 0;
}
