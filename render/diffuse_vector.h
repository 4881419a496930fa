// The four-ink passes with the four channels of a position decided together,
// one channel per lane of a 128-bit vector (x86-64). They produce exactly what
// the per-channel loops of diffuse_variants.cpp produce; on other processors
// those loops run instead.
#pragma once

#include <cstdint>

#include "render/diffuse.h"
#include "render/diffuse_tables.h"
#include "render/diffuse_variants.h"

namespace qul::render {

// What a four-ink variant decides per lane: lanes 0...3 are C', M', Y', K, and
// lanes 0 and 1 are decided jointly while both amounts are below the limit.
struct FourInkPlan {
  int subPositions;   // 2, 4 or 8
  Table tables[4];
  Table jointTable;
  int weightShift[4];
  int accSlot[4];
  int errorRow[4];
  int plane[4];
};

// The instruction sets the lane loops are built for: SSE2 (every x86-64) and
// AVX2 (where the processor has it; it shifts each lane by its own count).
enum class LaneIsa : uint8_t { Sse2, Avx2 };

// Whether this build and this processor can run the lane loops of isa.
bool laneLoopsAvailable(LaneIsa isa);

// One pass in one direction over the row, starting at noise index noiseStart
// (the caller advances its index by the positions passed). The row has at
// least one pixel and fits the error rows and the output. AVX2 falls back to
// SSE2 where the processor lacks it.
void fourInkVectorPass(const FourInkPlan& plan, DiffusionContext& ctx, const RowJob& job,
                       bool rightwards, uint32_t noiseStart, LaneIsa isa);

}  // namespace qul::render
