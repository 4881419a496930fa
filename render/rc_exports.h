// The engine's C interface: the driver fills a job record and calls the RC
// functions with a pointer to it; the engine answers through the driver's
// output routine.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The library shows these functions and nothing else.
#define INKRENDER_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// The driver's output routine: called with output values A and B of the job
// record, then at most 65 535 bytes of the command stream, in order. The
// context is the driver's own pointer from the job record; on this platform
// it takes the place of the thunk that carried the call to the 16-bit side.
typedef void (*RCOutputRoutine)(void* context, int32_t valueA, int32_t valueB,
                                const uint8_t* bytes, uint32_t count);

// The job record. Offsets 0..50 are the driver's fixed layout; the output
// routine and its context follow at 56 and 64.
typedef struct RCJobRecord {
  int32_t outputValueB;      // 0
  uint32_t engineHandle;     // 4: the document object, 0 = none
  int32_t outputValueA;      // 8
  int32_t pageLength;        // 12: P1, in 300 dpi rows
  int32_t pageParamP2;       // 16
  uint8_t reserved20[4];     // 20
  uint16_t pageOffsetP3;     // 24: horizontal offset, 1/300 inch
  uint16_t printMode;        // 26: written by RCStartPage
  uint16_t pageWidth;        // 28: 300 dpi pixels
  uint16_t pageTopP4;        // 30
  uint8_t endOfJob;          // 32
  uint8_t quality;           // 33
  uint8_t keepBlack;         // 34
  uint8_t colourDerived;     // 35: written by RCStartDoc
  uint8_t colourParam;       // 36
  uint8_t docD1;             // 37
  uint8_t docByte38;         // 38
  uint8_t cartridges;        // 39
  uint8_t compress;          // 40: F1
  uint8_t finePass;          // 41
  uint8_t docD2;             // 42
  uint8_t mediaType;         // 43
  uint8_t pageOptionO1;      // 44
  uint8_t pageOptionO2;      // 45
  uint8_t docByte46;         // 46
  uint8_t docD3;             // 47
  uint8_t resolution;        // 48
  uint8_t headAlignD4;       // 49
  uint8_t pageParamP6;       // 50
  uint8_t reserved51[5];     // 51
  RCOutputRoutine output;    // 56
  void* outputContext;       // 64
} RCJobRecord;

INKRENDER_EXPORT uint16_t RCStartDoc(void* job);
INKRENDER_EXPORT uint16_t RCStartPage(void* job);
INKRENDER_EXPORT uint16_t RCOutputStrip(void* job, const uint8_t* planes, int32_t row, int32_t firstByte,
                       int32_t endByte);
INKRENDER_EXPORT void RCEndPage(void* job);
INKRENDER_EXPORT void RCEndDoc(void* job);
INKRENDER_EXPORT void RCGetInkUsage(void* job, int32_t* out);
INKRENDER_EXPORT uint16_t RCGetResolution(void* job, uint8_t* outCode, uint16_t* outDpi);
INKRENDER_EXPORT void RCInstallCartridge(void* job);
INKRENDER_EXPORT void RCProductReturns(void* job);
INKRENDER_EXPORT void RCSendCartridgeHome(void* job);
INKRENDER_EXPORT int32_t thk_ThunkConnect32(const char* dll16, const char* dll32, void* instance, uint32_t reason);

#ifdef __cplusplus
}  // extern "C"

static_assert(offsetof(RCJobRecord, engineHandle) == 4);
static_assert(offsetof(RCJobRecord, outputValueA) == 8);
static_assert(offsetof(RCJobRecord, pageLength) == 12);
static_assert(offsetof(RCJobRecord, pageOffsetP3) == 24);
static_assert(offsetof(RCJobRecord, printMode) == 26);
static_assert(offsetof(RCJobRecord, pageWidth) == 28);
static_assert(offsetof(RCJobRecord, pageTopP4) == 30);
static_assert(offsetof(RCJobRecord, endOfJob) == 32);
static_assert(offsetof(RCJobRecord, colourDerived) == 35);
static_assert(offsetof(RCJobRecord, cartridges) == 39);
static_assert(offsetof(RCJobRecord, mediaType) == 43);
static_assert(offsetof(RCJobRecord, resolution) == 48);
static_assert(offsetof(RCJobRecord, headAlignD4) == 49);
static_assert(offsetof(RCJobRecord, pageParamP6) == 50);
static_assert(offsetof(RCJobRecord, output) == 56);
#endif
