// The ink-split curves of six-ink printing: resource "KcmArrays" of type
// "KCMTABLE" in the engine's own module. Six table sets of 1280 bytes, each
// five 256-byte curves: dark cyan from C, light cyan from C, dark magenta from
// M, light magenta from M, yellow from Y.
#pragma once

#include <cstdint>

#include "platform/resource/resource.h"

namespace qul::render {

constexpr const char* kKcmResourceName = "KcmArrays";
constexpr const char* kKcmResourceType = "KCMTABLE";
constexpr int kKcmSetCount = 6;
constexpr int kKcmCurvesPerSet = 5;
constexpr int kKcmCurveSize = 256;
constexpr int kKcmSetSize = kKcmCurvesPerSet * kKcmCurveSize;   // 1280
constexpr int kKcmResourceSize = kKcmSetCount * kKcmSetSize;    // 7680

enum KcmCurve { kDarkCyan = 0, kLightCyan = 1, kDarkMagenta = 2, kLightMagenta = 3, kYellow = 4 };

// The module the engine's own resources live in.
ModuleBase kcmOwnModule();

}  // namespace qul::render
