// The halftoning variants the tool offers and how the colour pipeline feeds
// each of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/colour/colour_pipeline.h"

namespace qul::imgplanes {

struct VariantChoice {
  const char* name;          // M5, M4, F5a, F5b, F8, F4, S5, S4, S2, S1
  int inkCount;              // 1, 4 or 6
  int resolutionCode;        // 1, 2, 4, 5
  int bandRows;              // 16 selects F8
  int tableSet;              // F5b needs a non-zero table set
  int subPositions;          // output positions per input pixel
  int dpi;                   // output resolution across the row
  std::vector<std::string> planes;  // names, in the halftoner's plane order
  // Per plane: how many positions along the row one dot covers on paper, so
  // that full ink covers the page: 4080 / (weight x 255 x passes).
  std::vector<int> footprint;
};

// The variant of that name (case-insensitive), or null.
const VariantChoice* findVariant(const std::string& name);
const std::vector<VariantChoice>& allVariants();
std::string variantNames();  // "M5, M4, ..." for messages

// What the colour pipeline feeds the variant: black alone, four inks, or six
// inks with real light inks (the planes show them as they are).
driver::ModeInks modeInksFor(const VariantChoice& v);

// The ink a plane prints, and whether its dots are half dots.
int planeInk(const std::string& plane);
bool halfDots(const std::string& plane);

}  // namespace qul::imgplanes
