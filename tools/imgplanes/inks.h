// The halftoning variants the tool offers and how an RGB image becomes the ink
// amounts each of them reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imgplanes {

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

// Converts one row of 8-bit RGB pixels to the variant's input bytes:
//   black only:     K = 255 - (299 R + 587 G + 114 B) / 1000
//   four/six inks:  C = 255 - R, M = 255 - G, Y = 255 - B, K = min(C, M, Y),
//                   written as C, M, Y, K (the halftoner takes K out of C, M, Y)
void convertRow(const uint8_t* rgb, int pixels, int inkCount, uint8_t* out);

// Ink colour of a plane for the preview (RGB of a full dot of that ink; half
// dots give half the density).
void inkColour(const std::string& plane, uint8_t rgb[3]);

}  // namespace imgplanes
