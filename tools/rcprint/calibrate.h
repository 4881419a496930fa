// The calibration: prints ramps of each ink through the halftoner as each
// print mode family feeds it, measures from the planes the share of paper
// each step covers (with the ink model of driver/colour/ink_model.h), and
// writes the tone responses the colour pipeline inverts.
#pragma once

#include <string>

#include "driver/colour/tone_curves.h"

namespace qul::rcprint {

// Measures every feed; false with a message when the halftoner refuses.
bool measureToneCurves(driver::ToneCurves& out, std::string& error, bool progress);

}  // namespace qul::rcprint
