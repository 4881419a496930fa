// The error diffusion halftoner: five C exports that turn rows of 8-bit ink
// amounts into 1-bit output planes, one plane per ink (and per dot size where
// an ink has two), by threshold-modulated error diffusion.
//
// Life of a document: qnDiffuseStartDoc, then per page qnDiffuseStartPage,
// qnDiffuse once per row in increasing row order, qnDiffuseEndPage; finally
// qnDiffuseEndDoc. A context is used by one thread at a time.
#pragma once

#include <stdint.h>

#include "render/rc_exports.h"   // INKRENDER_EXPORT

#ifdef __cplusplus
extern "C" {
#endif

// One per document; the caller owns it through the document.
typedef struct DiffusionContext {
  int32_t accumulators[6];      // running error per channel slot, kept between calls
  int16_t* errorRows[6];        // 38 658 entries each; entry p + 1 feeds position p
  const void* kcmResource;      // the loaded ink-split curves (six-ink pages)
  const uint8_t* kcmCurves[5];  // dark C, light C, dark M, light M, Y of the table set
  uint8_t* output;              // 57 984 bytes, returned by every qnDiffuse call
  int32_t inkCount;             // 1 black only, 6 six inks, anything else four inks
  int32_t resolutionCode;       // 1, 2, 4, 5: 300, 600, 1200, 2400 dpi
  int32_t bandRows;             // rows per output plane; 16 selects the 8-sub-position variant
  int32_t tableSet;             // 0...5: block of ink-split curves; non-zero selects F5b
} DiffusionContext;

// A fresh context, or null when memory runs out (nothing is then kept).
INKRENDER_EXPORT DiffusionContext* qnDiffuseStartDoc(void);
// Resets the running error; for six inks loads the curves of tableSet (1...5,
// any other value: set 0). 1 on success, 0 on failure (the page must then not
// be diffused).
INKRENDER_EXPORT int32_t qnDiffuseStartPage(DiffusionContext* context, int32_t inkCount, int32_t tableSet,
                           int32_t resolutionCode, int32_t bandRows);
// Halftones pixels start...end-1 of one row (in bytes of data: four bytes C, M,
// Y, K per pixel, one byte per pixel for black only). Returns the output
// buffer with the row at the start of each plane (plane stride (width / 16) x 2
// x bandRows bytes), or null when the ink count and resolution have no variant,
// or when the row would reach outside the error rows or the output buffer.
INKRENDER_EXPORT uint8_t* qnDiffuse(int32_t row, int32_t start, int32_t end, const uint8_t* data,
                   int32_t outOffset, int32_t width, DiffusionContext* context);
INKRENDER_EXPORT int32_t qnDiffuseEndPage(DiffusionContext* context);
// Frees the context and its buffers. 1.
INKRENDER_EXPORT int32_t qnDiffuseEndDoc(DiffusionContext* context);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>

#include "platform/resource/resource.h"

namespace qul::render {

constexpr int kChannelSlots = 6;
constexpr int kErrorEntries = 38658;
constexpr std::size_t kErrorRowBytes = kErrorEntries * sizeof(int16_t);  // 77 316
constexpr std::size_t kOutputBytes = 57984;
constexpr int kMaxPlanes = 9;

// Where a document's memory comes from (the exports use malloc and free).
struct Allocator {
  void* (*allocate)(std::size_t size, void* user);
  void (*release)(void* block, void* user);
  void* user;
};

DiffusionContext* startDoc(const Allocator& allocator);
void endDoc(DiffusionContext* context, const Allocator& allocator);
// qnDiffuseStartPage with the curves looked up in the given module.
int32_t startPage(DiffusionContext* context, int32_t inkCount, int32_t tableSet,
                  int32_t resolutionCode, int32_t bandRows, ModuleBase module);

enum class Loops : uint8_t;  // render/diffuse_variants.h
// qnDiffuse through the loops asked for (qnDiffuse takes the fastest).
uint8_t* diffuseRowWith(Loops loops, int32_t row, int32_t start, int32_t end, const uint8_t* data,
                        int32_t outOffset, int32_t width, DiffusionContext* context);

}  // namespace qul::render
#endif
