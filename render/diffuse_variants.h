// The ten diffusion variants, each a routine specialised for its channel set,
// sub-position count and direction rule.
#pragma once

#include <cstdint>

#include "render/diffuse.h"

namespace qul::render {

enum class Variant : uint8_t { M5, M4, F5a, F5b, F8, F4, S5, S4, S2, S1 };

// The joint cyan/magenta decision applies while both amounts are below this.
constexpr int kJointLimit = 48;

// Which loops run a variant: the fastest this build and processor have (the
// four-ink variants decide the four channels of a position together in vector
// lanes, with AVX2 where the processor has it), the lanes with SSE2 only, or
// the per-channel loops every variant has. All give the same output bit for
// bit; a variant without the loops asked for runs its per-channel loops.
enum class Loops : uint8_t { Fastest, Lanes128, PerChannel };

struct VariantInfo {
  const char* name;
  int subPositions;   // output positions per input pixel
  int bytesPerPixel;  // 1 (black only) or 4 (C, M, Y, K)
  int planes;
  bool doublePass;    // else serpentine
};

const VariantInfo& variantInfo(Variant v);

// The variant for a page's settings; false when the combination has none.
bool selectVariant(int32_t inkCount, int32_t resolutionCode, int32_t bandRows, int32_t tableSet,
                   Variant& out);

// One row's work, checked by the caller to fit the error rows and the output.
struct RowJob {
  int32_t row;
  const uint8_t* data;   // the row; pixel i starts at data[i * bytesPerPixel]
  int32_t firstPixel;
  int32_t endPixel;      // one past the last pixel
  uint8_t* planes[kMaxPlanes];  // where each plane's row starts (output offset applied)
};

// Runs the variant's pass or passes over the row. noiseIndex is advanced by one
// per output position.
void diffuseRow(Variant v, DiffusionContext& context, const RowJob& job, uint32_t& noiseIndex,
                Loops loops = Loops::Fastest);
// One pass of the variant in one direction (a row of a serpentine variant is
// one pass; a double-pass row is a rightward pass followed by a leftward one).
void diffusePass(Variant v, DiffusionContext& context, const RowJob& job, bool rightwards,
                 uint32_t& noiseIndex, Loops loops = Loops::Fastest);
// Whether the loops asked for are other than the variant's per-channel loops.
bool hasOwnLoops(Variant v, Loops loops);

}  // namespace qul::render
