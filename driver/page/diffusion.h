// Halftoning through the engine's error-diffusion exports: picks the variant
// that fits the print mode and the device resolution, says how the colour
// pipeline must feed it, and maps its output planes onto the planes of the
// mode.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "render/diffuse.h"
#include "driver/colour/colour_pipeline.h"
#include "driver/page/page_rows.h"

namespace qul::driver {

// How one print mode is halftoned at one resolution.
struct ModePlan {
  int mode = 12;
  int multiplier = 2;       // device positions per 300 dpi pixel across
  int rowsPer300 = 2;       // device rows per 300 dpi row
  int resolutionClass = 1;
  int bytesPerRow = 0;      // of one plane row
  int inkCount = 6;         // the halftoner variant: ink count, resolution code,
  int code = 2;             //   positions per input pixel
  int sub = 1;
  ModeInks inks;     // what the colour pipeline feeds (curves filled by the halftoner)
  std::vector<int> planeInks;  // the ink each of the mode's planes prints
  int inputPixels() const { return bytesPerRow * 8 / sub; }
  int bytesPerPixel() const { return inkCount == 1 ? 1 : 4; }
};

ModePlan planFor(int mode, int multiplier, int resolutionClass, int bytesPerRow);

class DiffusionHalftoner {
 public:
  explicit DiffusionHalftoner(const ModePlan& plan);
  ~DiffusionHalftoner();
  DiffusionHalftoner(const DiffusionHalftoner&) = delete;
  DiffusionHalftoner& operator=(const DiffusionHalftoner&) = delete;

  // False when the halftoner has no variant for the page or refuses it.
  bool ready() const { return ctx_ != nullptr; }
  // The plan with the variant's ink-split curves filled in.
  const ModePlan& plan() const { return plan_; }
  int planes() const { return static_cast<int>(plan_.planeInks.size()); }
  // Halftones device row r from the variant's input bytes (inputPixels() x
  // bytesPerPixel()) into the mode's plane rows; false when refused.
  bool row(int r, const uint8_t* input, uint8_t* out);

  // The running error of the page (the accumulators and the entries of the
  // error rows the page uses), to go back to: the halftoner reseeds its
  // noise from the row number at every row, so nothing else carries over.
  struct State {
    std::array<int32_t, 6> accumulators{};
    std::vector<int16_t> errors;
  };
  void save(State& state) const;
  void restore(const State& state);

 private:
  void noteNoiseCopies();

  ModePlan plan_;
  DiffusionContext* ctx_ = nullptr;
};

// Feeds a page's 300 dpi rows through the colour pipeline onto the device
// grid: each row is converted once and spread over the input pixels.
class DocumentFeeder {
 public:
  DocumentFeeder(const PageRows& rows, const ModePlan& plan, ColourPipeline& pipeline);
  // The variant's input bytes for device row r.
  const uint8_t* row(int r);
  // Document rows marked in `rows` are converted through `other` instead.
  void useFor(const std::vector<bool>& rows, ColourPipeline& other) {
    otherRows_ = &rows;
    other_ = &other;
  }
  // Converts the next row asked for again (its pipeline may have changed).
  void forget() { converted_ = -1; }

 private:
  const PageRows& rows_;
  ModePlan plan_;
  ColourPipeline& pipeline_;
  const std::vector<bool>* otherRows_ = nullptr;
  ColourPipeline* other_ = nullptr;
  int converted_ = -1;
  std::vector<uint8_t> pixels_;  // one document row, converted
  std::vector<uint8_t> input_;   // spread over the input pixels
  std::vector<int> source_;      // document column of each input pixel
};

}  // namespace qul::driver
