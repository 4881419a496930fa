// Halftoning through the engine's error-diffusion exports: picks the variant
// that fits the print mode and the device resolution and maps its output
// planes onto the planes of the mode.
#pragma once

#include <cstdint>
#include <vector>

#include "render/diffuse.h"
#include "tools/rcprint/raster.h"

namespace qul::rcprint {

class DiffusionHalftoner {
 public:
  DiffusionHalftoner(const Image& image, int mode, int multiplier, int rowsPer300, int bytesPerRow);
  ~DiffusionHalftoner();
  DiffusionHalftoner(const DiffusionHalftoner&) = delete;
  DiffusionHalftoner& operator=(const DiffusionHalftoner&) = delete;

  // False when the halftoner has no variant for the page or refuses it.
  bool ready() const { return ctx_ != nullptr; }
  int planes() const { return planes_; }
  int deviceRows() const { return image_.height * rowsPer300_; }
  // Fills the mode's plane rows for device row r; false when the halftoner refused the row.
  bool row(int r, uint8_t* out);

 private:
  void input(int r);

  const Image& image_;
  int mode_;
  int multiplier_;
  int rowsPer300_;
  int bytesPerRow_;
  int planes_;
  int inkCount_ = 4;
  int code_ = 4;
  int sub_ = 2;            // output positions per input pixel
  int inputPixels_ = 0;
  std::vector<uint8_t> in_;
  DiffusionContext* ctx_ = nullptr;
};

}  // namespace qul::rcprint
