/*
 * Error-diffusion halftoner built on an Allocator; the C exports use malloc and free. startDoc
 * builds a context with six error rows and one output buffer, all zeroed, and frees any partial
 * allocation when one request fails. startPage clears the running error and, for six inks, points
 * the curve table at a locked resource. diffuseRowWith picks the variant for the page, refuses
 * rows that would reach outside the buffers, places one output plane per ink and runs the
 * variant's loop from a noise position taken from the row number.
 */
#include "render/diffuse.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "render/diffuse_tables.h"
#include "render/diffuse_variants.h"
#include "render/kcm.h"

namespace qul::render {

namespace {

void* mallocBlock(std::size_t size, void*) { return std::malloc(size); }
void freeBlock(void* block, void*) { std::free(block); }
constexpr Allocator kHeap = {&mallocBlock, &freeBlock, nullptr};

// Releases whatever part of a context was obtained.
void releaseContext(DiffusionContext* ctx, const Allocator& a) {
  if (ctx == nullptr) return;
  if (ctx->output != nullptr) a.release(ctx->output, a.user);
  for (int16_t* row : ctx->errorRows) {
    if (row != nullptr) a.release(row, a.user);
  }
  a.release(ctx, a.user);
}

// The bytes a row writes in every plane and the error entries it touches must
// stay inside the buffers; a call that would reach outside them is refused.
bool rowFits(const VariantInfo& v, int64_t firstPixel, int64_t endPixel, int64_t outOffset,
             int64_t width, int64_t bandRows) {
  if (firstPixel < 0 || endPixel < 0 || outOffset < 0) return false;
  if (endPixel <= firstPixel) return true;  // nothing is read or written
  const int64_t s = v.subPositions;
  // Example with 8 sub-positions: endPixel 4 832 gives 38 657 and passes, while 4 833 gives 38 665
  // and is refused.
  if (endPixel * s + 1 >= kErrorEntries) return false;  // the right guard entry
  const int64_t stride = (width / 16) * 2 * bandRows;
  const int64_t first = outOffset * s + (firstPixel * s) / 8;
  const int64_t last = outOffset * s + (endPixel * s - 1) / 8;
  // A plane's base is linear in its index, so the lowest and highest bytes any plane touches lie
  // in the first and last planes.
  for (int64_t plane : {int64_t{0}, int64_t{v.planes - 1}}) {
    const int64_t base = plane * stride;
    if (base + first < 0 || base + last >= static_cast<int64_t>(kOutputBytes)) return false;
  }
  return true;
}

}  // namespace

DiffusionContext* startDoc(const Allocator& a) {
  auto* ctx = static_cast<DiffusionContext*>(a.allocate(sizeof(DiffusionContext), a.user));
  if (ctx == nullptr) return nullptr;
  // Zeroing comes before the allocations so that releaseContext can tell which buffers exist.
  std::memset(ctx, 0, sizeof(*ctx));
  for (int16_t*& row : ctx->errorRows) {
    row = static_cast<int16_t*>(a.allocate(kErrorRowBytes, a.user));
    if (row == nullptr) {
      releaseContext(ctx, a);
      return nullptr;
    }
    std::memset(row, 0, kErrorRowBytes);
  }
  ctx->output = static_cast<uint8_t*>(a.allocate(kOutputBytes, a.user));
  if (ctx->output == nullptr) {
    releaseContext(ctx, a);
    return nullptr;
  }
  std::memset(ctx->output, 0, kOutputBytes);
  return ctx;
}

void endDoc(DiffusionContext* ctx, const Allocator& a) { releaseContext(ctx, a); }

int32_t startPage(DiffusionContext* ctx, int32_t inkCount, int32_t tableSet,
                  int32_t resolutionCode, int32_t bandRows, ModuleBase module) {
  if (ctx == nullptr) return 0;
  // Running error is cleared per page, so no error carries from one page into the next.
  std::memset(ctx->accumulators, 0, sizeof(ctx->accumulators));
  for (int16_t* row : ctx->errorRows) std::memset(row, 0, kErrorRowBytes);
  if (inkCount == 6) {
    HRSRC found = FindResource(module, kKcmResourceName, kKcmResourceType);
    if (found == nullptr) return 0;
    // A resource shorter than six table sets would be read past its end.
    if (SizeofResource(module, found) < static_cast<DWORD>(kKcmResourceSize)) return 0;
    HRESDATA loaded = LoadResource(module, found);
    if (loaded == nullptr) return 0;
    const auto* arrays = static_cast<const uint8_t*>(LockResource(loaded));
    if (arrays == nullptr) return 0;
    ctx->kcmResource = loaded;
    // Example: tableSet 3 points the curves at 3*kKcmSetSize, while 0 or 7 use block 0.
    const int block = tableSet >= 1 && tableSet <= 5 ? tableSet : 0;
    for (int c = 0; c < kKcmCurvesPerSet; ++c) {
      ctx->kcmCurves[c] = arrays + block * kKcmSetSize + c * kKcmCurveSize;
    }
  }
  // On any failure above, these fields keep the previous page's values.
  ctx->inkCount = inkCount;
  ctx->resolutionCode = resolutionCode;
  ctx->bandRows = bandRows;
  ctx->tableSet = tableSet;
  return 1;
}

uint8_t* diffuseRowWith(Loops loops, int32_t row, int32_t start, int32_t end, const uint8_t* data,
                        int32_t outOffset, int32_t width, DiffusionContext* context) {
  if (context == nullptr) return nullptr;
  Variant variant{};
  if (!selectVariant(context->inkCount, context->resolutionCode, context->bandRows,
                     context->tableSet, variant)) {
    return nullptr;
  }
  const VariantInfo& info = variantInfo(variant);
  // Four-byte variants take start and end as byte offsets. Example: start 8 and end 40 cover
  // pixels 2 to 9.
  const int32_t firstPixel = info.bytesPerPixel == 4 ? start / 4 : start;
  const int32_t endPixel = info.bytesPerPixel == 4 ? end / 4 : end;
  if (!rowFits(info, firstPixel, endPixel, outOffset, width, context->bandRows)) return nullptr;
  if (endPixel > firstPixel && data == nullptr) return nullptr;

  // The buffer is cleared on every call, so the caller must take the returned row before the next
  // call.
  std::memset(context->output, 0, kOutputBytes);
  // A row without pixels writes nothing; its planes are not placed, since the
  // offset and width it names need not point into the buffer.
  if (endPixel <= firstPixel) return context->output;
  RowJob job{row, data, firstPixel, endPixel, {}};
  // Same stride as in rowFits. Example: width 640 and 16 band rows give 40*2*16 = 1 280 bytes per
  // plane.
  const int64_t stride = (static_cast<int64_t>(width) / 16) * 2 * context->bandRows;
  const int64_t offset = static_cast<int64_t>(outOffset) * info.subPositions;
  for (int p = 0; p < info.planes; ++p) job.planes[p] = context->output + p * stride + offset;

  const auto& noise = noiseTable();
  // Row numbers reduce modulo the table, so a given row always starts at the same noise position.
  uint32_t noiseIndex = static_cast<uint32_t>(noise[static_cast<uint32_t>(row) % kNoiseEntries]) %
                        kNoiseEntries;
  diffuseRow(variant, *context, job, noiseIndex, loops);
  return context->output;
}

}  // namespace qul::render

using namespace qul::render;

extern "C" {

DiffusionContext* qnDiffuseStartDoc(void) { return startDoc(kHeap); }

int32_t qnDiffuseStartPage(DiffusionContext* context, int32_t inkCount, int32_t tableSet,
                           int32_t resolutionCode, int32_t bandRows) {
  return startPage(context, inkCount, tableSet, resolutionCode, bandRows, kcmOwnModule());
}

uint8_t* qnDiffuse(int32_t row, int32_t start, int32_t end, const uint8_t* data, int32_t outOffset,
                   int32_t width, DiffusionContext* context) {
  return diffuseRowWith(Loops::Fastest, row, start, end, data, outOffset, width, context);
}

// Does nothing and always returns 1.
int32_t qnDiffuseEndPage(DiffusionContext*) { return 1; }

// A null context is accepted, since releaseContext returns at once.
int32_t qnDiffuseEndDoc(DiffusionContext* context) {
  endDoc(context, kHeap);
  return 1;
}

}  // extern "C"
