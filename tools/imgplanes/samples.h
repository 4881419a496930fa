// Test images the tool can make: a set of tone ramps and a photograph-like
// scene with smooth skies, shaded shapes, skin tones, edges and fine grain.
#pragma once

#include <string>

#include "driver/page/png_io.h"

namespace qul::imgplanes {

using driver::RgbImage;

// kind: "gradient" or "photo"; false for another kind.
bool makeSample(const std::string& kind, int width, int height, RgbImage& out);

}  // namespace qul::imgplanes
