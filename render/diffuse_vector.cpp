#include "render/diffuse_vector.h"

#include <array>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) && defined(__SSE2__)
#define QUL_HAVE_LANES 1
#include <immintrin.h>
#else
#define QUL_HAVE_LANES 0
#endif

namespace qul::render {

#if QUL_HAVE_LANES

// The SSE2 passes run on every x86-64 machine.
namespace lanes128 {
namespace {
#define QUL_LANE_SHIFTS 0
#include "render/diffuse_vector_pass.inc"
#undef QUL_LANE_SHIFTS
}  // namespace
}  // namespace lanes128

// The AVX2 passes: the same loops compiled for AVX2, chosen at run time where
// the processor has it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace lanesAvx2 {
namespace {
#define QUL_LANE_SHIFTS 1
#include "render/diffuse_vector_pass.inc"
#undef QUL_LANE_SHIFTS
}  // namespace
}  // namespace lanesAvx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace {

bool processorHasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();  // the answer may be asked for before constructors run
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

}  // namespace

bool laneLoopsAvailable(LaneIsa isa) { return isa == LaneIsa::Sse2 || processorHasAvx2(); }

void fourInkVectorPass(const FourInkPlan& plan, DiffusionContext& ctx, const RowJob& job,
                       bool rightwards, uint32_t noiseStart, LaneIsa isa) {
  if (isa == LaneIsa::Avx2 && processorHasAvx2()) {
    lanesAvx2::runPass(plan, ctx, job, rightwards, noiseStart);
  } else {
    lanes128::runPass(plan, ctx, job, rightwards, noiseStart);
  }
}

#else  // not x86-64: the per-channel loops run instead

bool laneLoopsAvailable(LaneIsa) { return false; }

void fourInkVectorPass(const FourInkPlan&, DiffusionContext&, const RowJob&, bool, uint32_t,
                       LaneIsa) {}

#endif

}  // namespace qul::render
